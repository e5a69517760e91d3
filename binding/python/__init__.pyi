"""Types of the extension module `quillstore`.

Every class here is created by the extension; none can be instantiated
directly: `Database` and `AsyncDatabase` come from their static
constructors, the other objects from their methods.
"""

import asyncio
import datetime
import os
import uuid
from collections.abc import Callable, Iterable, Sequence
from types import TracebackType
from typing import Any, Literal, TypedDict, final, type_check_only

from typing_extensions import NotRequired, TypeAlias

from . import dbapi as dbapi
from . import models as models
from .models import FieldRef

__all__ = [
    "__doc__",
    "__version__",
    "Database",
    "Transaction",
    "AsyncDatabase",
    "AsyncTransaction",
    "Collection",
    "Query",
    "AsyncCollection",
    "AsyncQuery",
    "QuillStoreFormatError",
    "QuillStoreSchemaError",
    "QuillStoreValidationError",
    "QuillStoreQueryError",
    "QuillStoreTransactionError",
    "models",
    "dbapi",
]

__version__: str

# The aliases below exist for type checking only (the module defines no such
# names at run time), hence their leading underscore.

# A key or a comparison value: converted to the declared type of its field.
# Bytes fields also take a sequence of ints 0..255; uuid fields take a
# `uuid.UUID`, its 16 raw bytes, a sequence of 16 ints or its hex string;
# timestamp fields take Unix microseconds or a `datetime.datetime`.
_Value: TypeAlias = bool | int | float | str | bytes | bytearray | uuid.UUID | datetime.datetime | Sequence[int]

# A row as it goes in and comes out: field names to values.
_Row: TypeAlias = dict[str, Any]

# A field path: a dotted string ("address.city"), its list of segments, or a
# model field reference.
_Path: TypeAlias = str | Sequence[str] | FieldRef

# What `all(fields=...)` projects on: one path, or a sequence of paths.
_Fields: TypeAlias = _Path | Sequence[_Path]

# A file system path.
_StrPath: TypeAlias = str | os.PathLike[str]

_Recovery: TypeAlias = Literal["strict", "auto_truncate"]

@type_check_only
class _RecoveryInfo(TypedDict):
    truncated_bytes: int
    truncate_reason: str | None

@type_check_only
class _SchemaPlan(TypedDict):
    change: Literal["safe", "breaking", "needs_migration"]
    reason: NotRequired[str]
    steps: list[str]

@type_check_only
class _StorageInfo(TypedDict):
    format_major: int
    format_minor: int
    file_bytes: int
    checkpoint_offset: int | None
    log_bytes_since_checkpoint: int

@type_check_only
class _IndexInfo(TypedDict):
    name: str
    path: list[str]
    kind: Literal["unique", "index"]

@type_check_only
class _CollectionInfo(TypedDict):
    name: str
    id: int
    primary_key: str | None
    schema_version: int
    schema_versions: list[int]
    fields_json: str
    indexes_json: str
    row_count: int
    indexes: list[_IndexInfo]

@type_check_only
class _VerifyReport(TypedDict):
    rows: int
    index_entries: int
    problems: list[str]

@final
class Database:
    @staticmethod
    def open(path: _StrPath, *, read_only: bool = False, recovery: _Recovery | None = None) -> Database: ...
    @staticmethod
    def open_in_memory() -> Database: ...
    @staticmethod
    def open_snapshot_bytes(data: bytes) -> Database: ...
    @staticmethod
    def open_snapshot(path: _StrPath) -> Database: ...
    @staticmethod
    def restore_snapshot(snapshot_path: _StrPath, dest_path: _StrPath) -> None: ...
    def path(self) -> str: ...
    @property
    def recovery_info(self) -> _RecoveryInfo: ...
    def register_collection(
        self, name: str, fields_json: str, primary_field: str, indexes_json: str | None = None
    ) -> tuple[int, int]: ...
    def collection_names(self) -> list[str]: ...
    def collection(self, name: str) -> Collection: ...
    def insert(self, collection_name: str, row: _Row) -> None: ...
    def insert_many(self, collection_name: str, rows: Iterable[_Row]) -> None: ...
    def get(self, collection_name: str, pk: _Value) -> _Row | None: ...
    def delete(self, collection_name: str, pk: _Value) -> None: ...
    def register_schema_version(
        self, collection_name: str, fields_json: str, indexes_json: str | None = None, force: bool = False
    ) -> int: ...
    def plan_schema_version(
        self, collection_name: str, fields_json: str, indexes_json: str | None = None
    ) -> _SchemaPlan: ...
    def backfill_top_level_field(self, collection_name: str, field: str, value: Any) -> None: ...
    def backfill_field_at_path(self, collection_name: str, path: Sequence[str], value: Any) -> None: ...
    def rebuild_indexes(self, collection_name: str) -> None: ...
    def snapshot_bytes(self) -> bytes: ...
    def export_snapshot(self, dest_path: _StrPath) -> None: ...
    def compact_to(self, dest_path: _StrPath) -> None: ...
    def compact(self) -> None: ...
    def checkpoint(self) -> None: ...
    def transaction(self) -> Transaction: ...
    # Read-only introspection, for tools that inspect a database.
    def storage_info(self) -> _StorageInfo: ...
    def collection_info(self, name: str) -> _CollectionInfo: ...
    def verify(self) -> _VerifyReport: ...
    def scan_rows(self, collection_name: str, callback: Callable[[_Row], object]) -> None: ...

@final
class Transaction:
    def __enter__(self) -> None: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> Literal[False]: ...

@final
class Collection:
    def where(self, path: _Path, value: _Value) -> Query: ...
    def gte_where(self, path: _Path, value: _Value) -> Query: ...
    def all(self, fields: _Fields | None = None) -> list[_Row]: ...

@final
class Query:
    def limit(self, n: int) -> Query: ...
    def and_where(self, path: _Path, value: _Value) -> Query: ...
    def lt_where(self, path: _Path, value: _Value) -> Query: ...
    def lte_where(self, path: _Path, value: _Value) -> Query: ...
    def gt_where(self, path: _Path, value: _Value) -> Query: ...
    def gte_where(self, path: _Path, value: _Value) -> Query: ...
    def or_where(self, other: Query) -> Query: ...
    def order_by(self, path: _Path, *, desc: bool = False) -> Query: ...
    def explain(self) -> str: ...
    def all(self, fields: _Fields | None = None) -> list[_Row]: ...

# The asyncio twins: the same arguments, checked at the call; the engine work
# runs on a worker thread and its outcome arrives through the future.

@final
class AsyncDatabase:
    @staticmethod
    def open(
        path: _StrPath, *, read_only: bool = False, recovery: _Recovery | None = None
    ) -> asyncio.Future[AsyncDatabase]: ...
    @staticmethod
    def open_in_memory() -> asyncio.Future[AsyncDatabase]: ...
    @staticmethod
    def open_snapshot_bytes(data: bytes | bytearray | Sequence[int]) -> asyncio.Future[AsyncDatabase]: ...
    @staticmethod
    def open_snapshot(path: _StrPath) -> asyncio.Future[AsyncDatabase]: ...
    @staticmethod
    def restore_snapshot(snapshot_path: _StrPath, dest_path: _StrPath) -> asyncio.Future[None]: ...
    def path(self) -> asyncio.Future[str]: ...
    def register_collection(
        self, name: str, fields_json: str, primary_field: str, indexes_json: str | None = None
    ) -> asyncio.Future[tuple[int, int]]: ...
    def collection_names(self) -> asyncio.Future[list[str]]: ...
    def collection(self, name: str) -> AsyncCollection: ...
    def insert(self, collection_name: str, row: _Row) -> asyncio.Future[None]: ...
    def insert_many(self, collection_name: str, rows: Iterable[_Row]) -> asyncio.Future[None]: ...
    def get(self, collection_name: str, pk: _Value) -> asyncio.Future[_Row | None]: ...
    def delete(self, collection_name: str, pk: _Value) -> asyncio.Future[None]: ...
    def register_schema_version(
        self, collection_name: str, fields_json: str, indexes_json: str | None = None, force: bool = False
    ) -> asyncio.Future[int]: ...
    def plan_schema_version(
        self, collection_name: str, fields_json: str, indexes_json: str | None = None
    ) -> asyncio.Future[_SchemaPlan]: ...
    def backfill_top_level_field(self, collection_name: str, field: str, value: Any) -> asyncio.Future[None]: ...
    def backfill_field_at_path(
        self, collection_name: str, path: Sequence[str], value: Any
    ) -> asyncio.Future[None]: ...
    def rebuild_indexes(self, collection_name: str) -> asyncio.Future[None]: ...
    def snapshot_bytes(self) -> asyncio.Future[bytes]: ...
    def export_snapshot(self, dest_path: _StrPath) -> asyncio.Future[None]: ...
    def compact_to(self, dest_path: _StrPath) -> asyncio.Future[None]: ...
    def compact(self) -> asyncio.Future[None]: ...
    def checkpoint(self) -> asyncio.Future[None]: ...
    def transaction(self) -> AsyncTransaction: ...

@final
class AsyncTransaction:
    def __aenter__(self) -> asyncio.Future[None]: ...
    def __aexit__(
        self,
        exc_type: type[BaseException] | None = None,
        _exc_value: BaseException | None = None,
        _traceback: TracebackType | None = None,
    ) -> asyncio.Future[Literal[False]]: ...

@final
class AsyncCollection:
    def where(self, path: _Path, value: _Value) -> AsyncQuery: ...
    def gte_where(self, path: _Path, value: _Value) -> AsyncQuery: ...
    def all(self, fields: _Fields | None = None) -> asyncio.Future[list[_Row]]: ...

@final
class AsyncQuery:
    def limit(self, n: int) -> AsyncQuery: ...
    def and_where(self, path: _Path, value: _Value) -> AsyncQuery: ...
    def lt_where(self, path: _Path, value: _Value) -> AsyncQuery: ...
    def lte_where(self, path: _Path, value: _Value) -> AsyncQuery: ...
    def gt_where(self, path: _Path, value: _Value) -> AsyncQuery: ...
    def gte_where(self, path: _Path, value: _Value) -> AsyncQuery: ...
    def or_where(self, other: AsyncQuery) -> AsyncQuery: ...
    def order_by(self, path: _Path, *, desc: bool = False) -> AsyncQuery: ...
    def explain(self) -> asyncio.Future[str]: ...
    def all(self, fields: _Fields | None = None) -> asyncio.Future[list[_Row]]: ...

# Engine errors. `str()` is the engine's full message; `code` names the
# category and `details` holds the error's fields, keys in ascending order.

class QuillStoreFormatError(ValueError):
    code: str
    details: dict[str, str]

class QuillStoreSchemaError(ValueError):
    code: str
    details: dict[str, str]

class QuillStoreValidationError(ValueError):
    code: str
    details: dict[str, str]

class QuillStoreQueryError(ValueError):
    code: str
    details: dict[str, str]

class QuillStoreTransactionError(RuntimeError):
    code: str
    details: dict[str, str]
