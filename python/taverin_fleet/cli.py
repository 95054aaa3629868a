"""taverin-export STORE... DATASET: writes durable stores into a Parquet dataset, incrementally."""

from __future__ import annotations

import argparse
import sys

from taverin_fleet.export import DatasetBusy, ExportError, export_stores


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="taverin-export",
        description="Export durable taverin stores into a Hive-partitioned Parquet dataset "
                    "(agent=NAME/day=YYYY-MM-DD), adding only what was recorded since the last "
                    "export and removing the rows of versions a store erased since. Stores are "
                    "opened read-only; live agents keep writing. One export writes a dataset at "
                    "a time: a second one waits for the first.")
    parser.add_argument("stores", nargs="+", metavar="STORE", help="a durable store's path")
    parser.add_argument("dataset", metavar="DATASET", help="the dataset folder (new, empty or "
                        "written by taverin-export before)")
    parser.add_argument("--agent", metavar="NAME", help="the agent's name, for a single store "
                        "(default: the store's file name without its extension)")
    parser.add_argument("--no-wait", action="store_true", help="refuse at once, rather than "
                        "wait, while another export writes the dataset")
    args = parser.parse_args(argv)
    try:
        try:
            results = export_stores(args.stores, args.dataset, agent=args.agent, wait=False)
        except DatasetBusy:
            if args.no_wait:
                raise
            print(f"taverin-export: another export is writing {args.dataset}; waiting for it to "
                  "finish", file=sys.stderr, flush=True)
            results = export_stores(args.stores, args.dataset, agent=args.agent)
    except ExportError as error:
        print(f"taverin-export: {error}", file=sys.stderr)
        return 2
    for result in results:
        erased = (f"; removed {result.erased_rows} rows of versions the store erased, rewriting "
                  f"{result.rewritten_files} files" if result.erased_rows else "")
        print(f"{result.agent}: {result.versions} new versions from {result.store}{erased}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
