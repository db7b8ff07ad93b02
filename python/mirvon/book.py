"""Cut a book (one table, a column naming each row's contract) into contracts.

Cutting costs a few columnar passes over the whole table, never a Python loop
over rows: a book already grouped by contract is cut where its key changes;
otherwise one dictionary encoding of the contract column numbers contracts
by first appearance and one stable sort brings each contract's rows together, and a contract is then a range
of rows given by `Contracts.offsets`. That range is what the engine's book
entry takes; it numbers each contract's tracks itself.
"""

from __future__ import annotations

import dataclasses
from typing import Optional

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from mirvon import contract_ids
from mirvon.arrays import Ints
from mirvon.event_input import Array, Column


def _by_key(column: Column) -> Array:
    # Contracts are told apart by value: a dictionary column is compared by
    # its texts, not by keys that differ between chunks; float ids as numbers.
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    return contract_ids.comparable(column.combine_chunks())


def _run_offsets(keys: Array) -> Optional[Ints]:
    """The contracts' offsets when each contract's rows already stand together, else None.

    Books usually arrive grouped: then finding where the key changes is a
    few passes, cheaper than numbering every row by a hash of its key.
    """
    if keys.null_count or len(keys) == 0:
        return None
    changes = pc.indices_nonzero(pc.not_equal(keys[1:], keys[:-1])).to_numpy(zero_copy_only=False)
    starts = np.concatenate([[0], changes.astype(np.int64) + 1])
    firsts = keys.take(starts)
    # Ascending ids are distinct without hashing them; otherwise count them.
    ascending = len(firsts) < 2 or pc.all(pc.less(firsts[:-1], firsts[1:])).as_py()
    if not ascending and pc.count_distinct(firsts).as_py() != len(starts):
        return None  # some contract's rows lie apart
    return np.append(starts, len(keys))


def _grouped(table: pa.Table, keys: Array) -> tuple[pa.Table, Ints]:
    """The table with each contract's rows brought together (contracts in order of first appearance), and their offsets."""
    encoded = keys.dictionary_encode(null_encoding="encode")
    codes = encoded.indices.to_numpy(zero_copy_only=False).astype(np.int64, copy=False)
    if len(codes) and np.any(codes[1:] < codes[:-1]):
        sorted_rows = pc.sort_indices(encoded.indices)  # stable: rows keep their order within a contract
        table = table.take(sorted_rows)
        codes = codes[sorted_rows.to_numpy(zero_copy_only=False)]
    counts = np.bincount(codes, minlength=len(encoded.dictionary))
    return table, np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)


@dataclasses.dataclass(frozen=True)
class Contracts:
    """A table with its rows grouped by contract, contracts in order of first appearance."""

    table: pa.Table
    #: Row offsets: contract g is rows offsets[g]:offsets[g + 1].
    offsets: Ints
    #: One value of the contract column per contract, in the column's own type.
    ids: Array

    @classmethod
    def of(cls, table: pa.Table, by: str, row_order: Optional[str] = None) -> "Contracts":
        """The contracts of `table` by its column `by`; `row_order` names a column whose ascending order is the rows' order."""
        if by not in table.column_names:
            raise KeyError(f"the book has no contract column {by!r}; its columns are {table.column_names}")
        if row_order is not None:
            order = np.argsort(table.column(row_order).to_numpy(), kind="stable")
            if np.any(order[1:] < order[:-1]):
                table = table.take(order)
        keys = _by_key(table.column(by))
        offsets = _run_offsets(keys)
        if offsets is None:
            table, offsets = _grouped(table, keys)
        ids = table.column(by).take(offsets[:-1]).combine_chunks()
        return cls(table, offsets, ids)

    def __len__(self) -> int:
        return len(self.ids)

    def contract_of_rows(self) -> Ints:
        """Each row's contract position."""
        return np.repeat(np.arange(len(self), dtype=np.int64), np.diff(self.offsets))

    def rows(self, first: int, stop: int) -> pa.Table:
        """The rows of contracts first..stop-1, a zero-copy slice."""
        start = int(self.offsets[first])
        return self.table.slice(start, int(self.offsets[stop]) - start)

    def part(self, first: int, stop: int) -> "Contracts":
        """Contracts first..stop-1 as a book of their own."""
        return Contracts(self.rows(first, stop), self.offsets[first : stop + 1] - self.offsets[first], self.ids.slice(first, stop - first))

    def rows_of(self, positions: Ints) -> tuple[Ints, Ints]:
        """(rows, offsets) of the contracts at `positions`, as a book of their own: its rows are `rows` of this one."""
        lengths = np.diff(self.offsets)[positions]
        offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        # Each selected row is its contract's first row plus its place in the contract.
        rows = np.repeat(self.offsets[:-1][positions] - offsets[:-1], lengths) + np.arange(offsets[-1], dtype=np.int64)
        return rows, offsets


__all__ = ["Contracts"]
