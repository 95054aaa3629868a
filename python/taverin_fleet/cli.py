"""taverin-export STORE... DATASET: writes durable stores into a Parquet dataset, incrementally."""

from __future__ import annotations

import argparse
import sys

from taverin_fleet.export import ExportError, export_stores


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="taverin-export",
        description="Export durable taverin stores into a Hive-partitioned Parquet dataset "
                    "(agent=NAME/day=YYYY-MM-DD), adding only what was recorded since the last "
                    "export. Stores are opened read-only; live agents keep writing.")
    parser.add_argument("stores", nargs="+", metavar="STORE", help="a durable store's path")
    parser.add_argument("dataset", metavar="DATASET", help="the dataset folder (new, empty or "
                        "written by taverin-export before)")
    parser.add_argument("--agent", metavar="NAME", help="the agent's name, for a single store "
                        "(default: the store's file name without its extension)")
    args = parser.parse_args(argv)
    try:
        results = export_stores(args.stores, args.dataset, agent=args.agent)
    except ExportError as error:
        print(f"taverin-export: {error}", file=sys.stderr)
        return 2
    for result in results:
        print(f"{result.agent}: {result.versions} new versions from {result.store}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
