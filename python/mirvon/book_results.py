"""Shape what pricing a book gave into the portfolio's tables.

A book may be priced in several calls (groups of contracts sharing a dataset,
runs of contracts whose rows converted, chunks on worker processes); each
call's outcome is a `PricedContracts` that knows the book positions of its
contracts, and `PricedContracts.tables` puts them back in the book's order:
the prices one row per contract, the statistics one row per record, joined
with the event each record belongs to.
"""

from __future__ import annotations

import dataclasses
from typing import Iterable, Literal, Sequence

import numpy as np
import pyarrow as pa

from mirvon.arrays import Ints
from mirvon.result import RESULT_TABLE_SCHEMA
from mirvon.event_input import Array, dictionary_column

#: The statistics a portfolio returns as tables, and the attribute of
#: `mirvon.Result` (and of `PortfolioResult`) that holds each.
TABLE_STATISTICS = {"CASHFLOW": "cashflows", "CHOICES": "choices"}
#: The names of those statistics.
TableStatistic = Literal["CASHFLOW", "CHOICES"]


@dataclasses.dataclass(frozen=True)
class Records:
    """Records of one statistic, in the columns of `RESULT_TABLE_SCHEMA`, with each record's contract position."""

    table: pa.Table
    positions: Ints

    @classmethod
    def empty(cls) -> "Records":
        return cls(RESULT_TABLE_SCHEMA.empty_table(), np.zeros(0, np.int64))

    @classmethod
    def of_book(cls, native: pa.RecordBatch, events: pa.RecordBatch, offsets: Ints, positions: Ints) -> "Records":
        """The engine's (contract, row, track, value) records joined with the events of the book it priced."""
        contract = native.column("contract").to_numpy()
        row = native.column("row")
        taken = pa.array(offsets[contract] + row.to_numpy())
        table = pa.Table.from_arrays(
            [
                row,
                dictionary_column(events, "track").dictionary.take(native.column("track")),
                events.column("time").take(taken).cast(RESULT_TABLE_SCHEMA.field("time").type),
                events.column("op").take(taken).cast(pa.string()),
                events.column("quantity").take(taken),
                events.column("unit").take(taken).cast(pa.string()),
                native.column("value"),
            ],
            schema=RESULT_TABLE_SCHEMA,
        )
        return cls(table, positions[contract])

    @classmethod
    def of_contract(cls, table: pa.Table, position: int) -> "Records":
        """A single contract's table of `mirvon.Result`."""
        return cls(table, np.full(table.num_rows, position, np.int64))


@dataclasses.dataclass(frozen=True)
class PricedContracts:
    """The outcome of pricing some contracts of a book."""

    #: Each contract's position in the whole book.
    positions: Ints
    prices: Array  # float64, null where the contract failed
    errors: Array  # utf8: the failure as "Type: text", null where it priced
    statistics: dict[str, Records]

    @classmethod
    def refused(cls, positions: Ints, errors: Sequence[str], statistics: Iterable[str]) -> "PricedContracts":
        """Contracts that failed before reaching the engine."""
        return cls(
            positions,
            pa.nulls(len(positions), pa.float64()),
            pa.array(errors, pa.string()),
            {name: Records.empty() for name in statistics},
        )

    @staticmethod
    def tables(parts: Sequence["PricedContracts"], by: str, ids: Array, statistics: Iterable[str]) -> tuple[pa.Table, dict[str, pa.Table]]:
        """(prices, statistics) of the whole book whose contracts `ids` lists, from parts covering every contract once."""
        positions = np.concatenate([p.positions for p in parts]) if parts else np.zeros(0, np.int64)
        order = pa.array(np.argsort(positions, kind="stable"), pa.int64())
        prices = pa.table(
            {
                by: ids,
                "price": _concat([p.prices for p in parts], pa.float64()).take(order),
                "error": _concat([p.errors for p in parts], pa.string()).take(order),
            }
        )
        return prices, {name: _book_records([p.statistics[name] for p in parts], by, ids) for name in statistics}


def _concat(arrays: list[Array], arrow_type: pa.DataType) -> Array:
    return pa.concat_arrays(arrays) if arrays else pa.array([], arrow_type)


def _book_records(parts: list[Records], by: str, ids: Array) -> pa.Table:
    records = [r for r in parts if r.table.num_rows] or [Records.empty()]
    positions = np.concatenate([r.positions for r in records])
    table = pa.concat_tables([r.table for r in records]).combine_chunks()
    if np.any(positions[1:] < positions[:-1]):
        # Parts priced apart (contracts grouped by dataset) come back
        # contract by contract, each contract's records in row order.
        order = np.argsort(positions, kind="stable")
        table, positions = table.take(order), positions[order]
    return table.add_column(0, pa.field(by, ids.type), ids.take(pa.array(positions, pa.int64())))


def error_text(exc: BaseException) -> str:
    """A contract's failure as the error column shows it."""
    return f"{type(exc).__name__}: {exc}"


__all__ = ["PricedContracts", "Records", "TABLE_STATISTICS", "TableStatistic", "error_text"]
