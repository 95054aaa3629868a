"""Many agents' memories as one Parquet dataset that Spark, DuckDB and pandas read as a table.

export_stores (and the taverin-export command) writes durable stores into a Hive-partitioned
dataset, incrementally and safely against crashes; taverin_fleet.queries holds the bitemporal
questions in SQL and in pandas, with the same rules as TemporalCore.get and query_range.
Needs pyarrow (pip install 'taverin[fleet]').
"""

from taverin_fleet.export import (AgentExport, BackdatedWarning, Dataset, DatasetBusy, ExportError,
                                  export_core, export_stores)

__all__ = ["AgentExport", "BackdatedWarning", "Dataset", "DatasetBusy", "ExportError",
           "export_core", "export_stores"]
