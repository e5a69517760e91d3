"""Hostile input to every public method of Database and Transaction.

Each bad call must raise its exact exception (and message, where the system
fixes the text) and leave the database as it was: the same collections, the
same rows, the same image bytes (nothing written), and a handle that still
takes a normal write. Every case runs against a file database and an
in-memory one."""
import json
import math

import pytest

from quillstore import (
    Database,
    QuillStoreFormatError,
    QuillStoreQueryError,
    QuillStoreSchemaError,
    QuillStoreTransactionError,
    QuillStoreValidationError,
)

from conftest import fields_json

MAX_VALUE = 16 * 1024 * 1024  # bytes per stored text or byte value
I64_MIN, I64_MAX, U64_MAX = -(2**63), 2**63 - 1, 2**64 - 1

ITEM_FIELDS = fields_json(
    ("id", "int64"),
    ("name", "string"),
    ("n", {"optional": "uint64"}),
    ("score", {"optional": "float64"}, [{"min_f64": 0}, {"max_f64": 100}]),
    ("blob", {"optional": "bytes"}),
    ("tags", {"optional": {"list": "string"}}),
    ("point", {"optional": {"object": [{"path": ["x"], "type": "int64"}]}}),
)
ITEM_INDEXES = json.dumps([{"name": "by_name", "path": ["name"], "kind": "unique"}])
FLOAT_FIELDS = fields_json(("k", "float64"), ("v", "string"))

ROWS = {
    "items": [
        {"id": 1, "name": "one", "n": U64_MAX, "score": 99.5, "blob": b"\xff\x00",
         "tags": ["a", "b"], "point": {"x": -1}},
        {"id": I64_MIN, "name": "low", "n": 0},
        {"id": I64_MAX, "name": "high", "tags": []},
    ],
    "floats": [{"k": 0.5, "v": "half"}, {"k": -0.0, "v": "zero"}],
}
# Keys the dump reads back: every stored key and every key a bad call tries.
PROBES = {
    "items": [1, 2, 3, 0, -1, I64_MIN, I64_MAX],
    "floats": [0.5, 0.0, 1.5, math.inf],
}

# Names that need every escape of the quoted rendering.
ODD = 'q"b\\s\nr\rt\t\x00\x01\x7f'
ODD_QUOTED = '"q\\"b\\\\s\\nr\\rt\\t\\0\\u{1}\\u{7f}"'


class Store:
    """The database under test and a view of its whole content."""

    def __init__(self, kind, tmp_path):
        self.kind = kind
        self.dir = str(tmp_path)
        self.path = str(tmp_path / "db.qdb")
        self.db = Database.open(self.path) if kind == "file" else Database.open_in_memory()
        self.db.register_collection("items", ITEM_FIELDS, "id", ITEM_INDEXES)
        self.db.register_collection("floats", FLOAT_FIELDS, "k")
        for collection, rows in ROWS.items():
            for row in rows:
                self.db.insert(collection, row)

    def image(self):
        if self.kind == "file":
            with open(self.path, "rb") as f:
                return f.read()
        return self.db.snapshot_bytes()

    def dump(self, db=None):
        db = db or self.db
        rows = {(c, repr(k)): db.get(c, k) for c, keys in PROBES.items() for k in keys}
        return db.collection_names(), rows

    def reopened(self):
        """A second handle on the stored image (the file itself, or the bytes)."""
        return Database.open_snapshot_bytes(self.image())


@pytest.fixture(params=["file", "memory"])
def store(request, tmp_path):
    return Store(request.param, tmp_path)


class Boom(Exception):
    """Raised by the hostile objects below."""


class RaisingIndex:
    def __index__(self):
        raise Boom


class RaisingFloat:
    def __float__(self):
        raise Boom


class NonIntIndex:
    def __index__(self):
        return 1.5


class EqRaisingStr(str):
    """A str whose comparisons and hash fail; the module must use its text."""

    def __eq__(self, other):
        raise Boom

    def __hash__(self):
        raise Boom


class RaisingSequence:
    """A sequence whose items cannot be read."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise Boom


class ReadingIndex:
    """Reads through the database during the conversion, then gives a value
    out of range."""

    def __init__(self, db):
        self.db = db

    def __index__(self):
        self.db.collection_names()
        self.db.get("items", 1)
        return 2**64


def nested_list(depth, leaf="x"):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def nested_dict(depth):
    value = {}
    for _ in range(depth):
        value = {"x": value}
    return value


def nested_type(depth):
    ftype = "int64"
    for _ in range(depth):
        ftype = {"list": ftype}
    return ftype


def cyclic_list():
    value = []
    value.append(value)
    return value


def item(**fields):
    return {"id": 3, "name": "three", **fields}


def case(call, exc, message=None, *, kinds=("file", "memory"), keeps_image=True, id):
    """`keeps_image` False: a file database's operation writes a checkpoint
    before the step that fails (export does), so only its content must stay."""
    return pytest.param(call, exc, message, kinds, keeps_image, id=id)


TOO_LONG = MAX_VALUE + 1
DEEP = 100_000  # far beyond the interpreter's recursion limit

CASES = [
    # ---- open ----
    case(lambda s: Database.open(None), TypeError,
         "open() argument 'path' must be str, not NoneType", id="open-path-none"),
    case(lambda s: Database.open(s.path.encode()), TypeError,
         "open() argument 'path' must be str, not bytes", id="open-path-bytes"),
    case(lambda s: Database.open(s.dir + "/a\x00b"), ValueError, "embedded null byte",
         id="open-path-nul"),
    case(lambda s: Database.open(s.dir + "/\ud800"), UnicodeEncodeError, id="open-path-surrogate"),
    case(lambda s: Database.open(s.dir), OSError, id="open-directory"),
    case(lambda s: Database.open(s.path, read_only=1), TypeError,
         "open() argument 'read_only' must be bool, not int", id="open-read-only-int"),
    case(lambda s: Database.open(s.path, True), TypeError,
         "open() takes at most 1 positional argument (2 given)", id="open-positional-flag"),
    case(lambda s: Database.open(s.path, mode="r"), TypeError,
         "open() got an unexpected keyword argument 'mode'", id="open-unknown-keyword"),
    case(lambda s: Database.open(s.path, recovery=b"strict"), TypeError,
         "open() argument 'recovery' must be str or None, not bytes", id="open-recovery-bytes"),
    case(lambda s: Database.open(s.dir + "/other.qdb", recovery=ODD), ValueError,
         "recovery must be 'strict' or 'auto_truncate', got " + ODD_QUOTED, id="open-recovery-odd"),
    case(lambda s: Database.open(s.path), OSError,
         "writable storage already open for this path in this process: {}", kinds=("file",),
         id="open-second-writer"),
    # ---- open_snapshot_bytes, open_snapshot, restore_snapshot ----
    case(lambda s: Database.open_snapshot_bytes(bytearray(s.image())), TypeError,
         "open_snapshot_bytes() argument 'data' must be bytes, not bytearray",
         id="snapshot-bytes-bytearray"),
    case(lambda s: Database.open_snapshot_bytes(memoryview(s.image())), TypeError,
         "open_snapshot_bytes() argument 'data' must be bytes, not memoryview",
         id="snapshot-bytes-memoryview"),
    case(lambda s: Database.open_snapshot_bytes(None), TypeError,
         "open_snapshot_bytes() argument 'data' must be bytes, not NoneType",
         id="snapshot-bytes-none"),
    case(lambda s: Database.open_snapshot_bytes(b"TDB0"), QuillStoreFormatError,
         "format error: truncated header: got 4 bytes, expected 32", id="snapshot-bytes-short"),
    case(lambda s: Database.open_snapshot_bytes(b"\xff" * 9000), QuillStoreFormatError,
         'format error: bad magic bytes: expected "TDB0", got [ff, ff, ff, ff]',
         id="snapshot-bytes-garbage"),
    case(lambda s: Database.open_snapshot_bytes(s.image()[:8000]), QuillStoreFormatError,
         "format error: truncated superblock: got 8000 bytes, expected 8224",
         id="snapshot-bytes-cut-in-slots"),
    case(lambda s: Database.open_snapshot(None), TypeError,
         "open_snapshot() argument 'path' must be str, not NoneType", id="snapshot-file-none"),
    case(lambda s: Database.open_snapshot(s.path + "\x00"), ValueError, "embedded null byte",
         id="snapshot-file-nul"),
    case(lambda s: Database.open_snapshot(s.dir), OSError, id="snapshot-file-directory"),
    case(lambda s: Database.open_snapshot(s.dir + "/missing"), OSError, id="snapshot-file-missing"),
    case(lambda s: Database.restore_snapshot(None, s.dir + "/r.qdb"), TypeError,
         "restore_snapshot() argument 'snapshot_path' must be str, not NoneType",
         id="restore-source-none"),
    case(lambda s: Database.restore_snapshot(s.dir + "/missing", s.dir + "/r.qdb"), OSError,
         id="restore-source-missing"),
    case(lambda s: Database.restore_snapshot(s.dir + "/missing", s.dir + "/r\x00.qdb"),
         ValueError, "embedded null byte", id="restore-dest-nul"),
    case(lambda s: Database.restore_snapshot(s.path + "\x00", s.dir + "/r.qdb"), ValueError,
         "embedded null byte", id="restore-source-nul"),
    # ---- plain methods given arguments ----
    case(lambda s: s.db.path(1), TypeError, id="path-argument"),
    case(lambda s: s.db.collection_names(None), TypeError, id="collection-names-argument"),
    case(lambda s: setattr(s.db, "recovery_info", {}), AttributeError, id="recovery-info-set"),
    case(lambda s: s.db.checkpoint(1), TypeError, id="checkpoint-argument"),
    case(lambda s: s.db.transaction(1), TypeError, id="transaction-argument"),
    case(lambda s: s.db.compact(None), TypeError, id="compact-argument"),
    # ---- register_collection ----
    case(lambda s: s.db.register_collection(None, ITEM_FIELDS, "id"), TypeError,
         "register_collection() argument 'name' must be str, not NoneType", id="register-name-none"),
    case(lambda s: s.db.register_collection("x", ITEM_FIELDS.encode(), "id"), TypeError,
         "register_collection() argument 'fields_json' must be str, not bytes",
         id="register-fields-bytes"),
    case(lambda s: s.db.register_collection("x", ITEM_FIELDS, 1), TypeError,
         "register_collection() argument 'primary_field' must be str, not int",
         id="register-primary-int"),
    case(lambda s: s.db.register_collection("\ud800", ITEM_FIELDS, "id"), UnicodeEncodeError,
         id="register-name-surrogate"),
    case(lambda s: s.db.register_collection("x", "[", "id"), ValueError, id="register-fields-unparsable"),
    case(lambda s: s.db.register_collection("x", "[" * DEEP * 10 + "]" * DEEP * 10, "id"), ValueError,
         "each field must be a JSON object", id="register-fields-deep-arrays"),
    case(lambda s: s.db.register_collection("x", '{"a":' * DEEP * 10, "id"), ValueError,
         id="register-fields-deep-objects-unclosed"),
    case(lambda s: s.db.register_collection(
        "x", fields_json(("id", "int64"), ("v", nested_type(33))), "id"),
        QuillStoreFormatError, "format error: invalid catalog payload: TypeNestingTooDeep { max: 32 }",
        id="register-type-too-deep"),
    case(lambda s: s.db.register_collection("x", ITEM_FIELDS, "id", "[" * DEEP), ValueError,
         id="register-indexes-deep-unclosed"),
    case(lambda s: s.db.register_collection(" items\t", ITEM_FIELDS, "id"), QuillStoreSchemaError,
         'schema error: duplicate collection name: "items"', id="register-duplicate-untrimmed"),
    case(lambda s: s.db.register_collection(" \n ", ITEM_FIELDS, "id"), QuillStoreSchemaError,
         "schema error: invalid collection name", id="register-blank-name"),
    case(lambda s: s.db.register_collection("n" * 1024, ITEM_FIELDS, "id"), QuillStoreSchemaError,
         "schema error: invalid collection name", id="register-name-too-long"),
    case(lambda s: s.db.register_collection("x", ITEM_FIELDS, ODD), QuillStoreSchemaError,
         f"schema error: primary field {ODD_QUOTED} not found as a top-level field",
         id="register-primary-odd"),
    # ---- insert: arguments and rows ----
    case(lambda s: s.db.insert(None, item()), TypeError,
         "insert() argument 'collection_name' must be str, not NoneType", id="insert-collection-none"),
    case(lambda s: s.db.insert("items", None), TypeError,
         "insert() argument 'row' must be dict, not NoneType", id="insert-row-none"),
    case(lambda s: s.db.insert("items", [("id", 3)]), TypeError,
         "insert() argument 'row' must be dict, not list", id="insert-row-list"),
    case(lambda s: s.db.insert(ODD, item()), QuillStoreSchemaError,
         f"schema error: unknown collection name {ODD_QUOTED}", id="insert-collection-odd"),
    case(lambda s: s.db.insert(EqRaisingStr("nope"), item()), QuillStoreSchemaError,
         'schema error: unknown collection name "nope"', id="insert-collection-eq-raises"),
    case(lambda s: s.db.insert("c" * 2**20, item()), QuillStoreSchemaError,
         'schema error: unknown collection name "' + "c" * 2**20 + '"', id="insert-collection-1mib"),
    case(lambda s: s.db.insert("items", {**item(), ODD: 1}), ValueError,
         f"unknown field {ODD_QUOTED}", id="insert-field-odd"),
    case(lambda s: s.db.insert("items", {**item(), 5: 1}), TypeError,
         "field names must be str, not int", id="insert-field-int"),
    case(lambda s: s.db.insert("items", {**item(), "k" * 2**20: 1}), ValueError,
         'unknown field "' + "k" * 2**20 + '"', id="insert-field-name-1mib"),
    case(lambda s: s.db.insert("items", {"id": 3}), QuillStoreValidationError,
         "validation error at name: missing field", id="insert-missing-field"),
    case(lambda s: s.db.insert("items", item(name="one")), QuillStoreSchemaError,
         "schema error: unique index violation", id="insert-unique-violation"),
    # ---- insert: integers ----
    case(lambda s: s.db.insert("items", item(id=I64_MAX + 1)), OverflowError, id="insert-id-above-int64"),
    case(lambda s: s.db.insert("items", item(id=I64_MIN - 1)), OverflowError, id="insert-id-below-int64"),
    case(lambda s: s.db.insert("items", item(id=10**400)), OverflowError, id="insert-id-huge"),
    case(lambda s: s.db.insert("items", item(n=U64_MAX + 1)), OverflowError, id="insert-n-above-uint64"),
    case(lambda s: s.db.insert("items", item(n=-1)), OverflowError, id="insert-n-negative"),
    case(lambda s: s.db.insert("items", item(n=math.inf)), TypeError, id="insert-n-inf"),
    case(lambda s: s.db.insert("items", item(id=1.0)), TypeError, id="insert-id-float"),
    case(lambda s: s.db.insert("items", item(id=math.nan)), TypeError, id="insert-id-nan"),
    case(lambda s: s.db.insert("items", item(id="3")), TypeError, id="insert-id-str"),
    case(lambda s: s.db.insert("items", item(id=None)), TypeError, id="insert-id-none"),
    case(lambda s: s.db.insert("items", item(id=NonIntIndex())), TypeError,
         "__index__ returned non-int (type float)", id="insert-id-index-non-int"),
    case(lambda s: s.db.insert("items", item(id=RaisingIndex())), Boom, id="insert-id-index-raises"),
    case(lambda s: s.db.insert("items", item(n=ReadingIndex(s.db))), OverflowError,
         id="insert-n-index-reads-database"),
    # ---- insert: floats ----
    case(lambda s: s.db.insert("items", item(score=math.inf)), QuillStoreValidationError,
         "validation error at score: value inf is above maximum 100", id="insert-score-inf"),
    case(lambda s: s.db.insert("items", item(score=-math.inf)), QuillStoreValidationError,
         "validation error at score: value -inf is below minimum 0", id="insert-score-minus-inf"),
    case(lambda s: s.db.insert("items", item(score=10**400)), OverflowError, id="insert-score-huge-int"),
    case(lambda s: s.db.insert("items", item(score="1.0")), TypeError, id="insert-score-str"),
    case(lambda s: s.db.insert("items", item(score=RaisingFloat())), Boom, id="insert-score-float-raises"),
    case(lambda s: s.db.insert("floats", {"k": math.nan, "v": "x"}), QuillStoreValidationError,
         "validation error: primary key float must be finite (not NaN or infinity)", id="insert-key-nan"),
    case(lambda s: s.db.insert("floats", {"k": -math.inf, "v": "x"}), QuillStoreValidationError,
         "validation error: primary key float must be finite (not NaN or infinity)", id="insert-key-inf"),
    # ---- insert: texts, bytes and nested values ----
    case(lambda s: s.db.insert("items", item(name=b"\xff\xfe")), TypeError, "expected str, not bytes",
         id="insert-name-invalid-utf8-bytes"),
    case(lambda s: s.db.insert("items", item(name="a\udcff")), UnicodeEncodeError,
         id="insert-name-surrogate"),
    case(lambda s: s.db.insert("items", item(name="x" * TOO_LONG)), QuillStoreFormatError,
         f"format error: invalid catalog payload: field length {TOO_LONG} exceeds maximum {MAX_VALUE}",
         id="insert-name-over-limit"),
    case(lambda s: s.db.insert("items", item(blob=bytes(TOO_LONG))), QuillStoreFormatError,
         f"format error: invalid catalog payload: field length {TOO_LONG} exceeds maximum {MAX_VALUE}",
         id="insert-blob-over-limit"),
    case(lambda s: s.db.insert("items", item(blob="text")), TypeError,
         "a str is not accepted as a sequence of bytes", id="insert-blob-str"),
    case(lambda s: s.db.insert("items", item(blob=[0, 256])), ValueError,
         "bytes must be in range(0, 256)", id="insert-blob-item-too-big"),
    case(lambda s: s.db.insert("items", item(blob=[-1])), ValueError,
         "bytes must be in range(0, 256)", id="insert-blob-item-negative"),
    case(lambda s: s.db.insert("items", item(blob=RaisingSequence())), Boom, id="insert-blob-getitem-raises"),
    case(lambda s: s.db.insert("items", item(tags=("a",))), ValueError, "expected list for list type",
         id="insert-tags-tuple"),
    case(lambda s: s.db.insert("items", item(tags=nested_list(DEEP))), TypeError,
         "expected str, not list", id="insert-tags-deep"),
    case(lambda s: s.db.insert("items", item(tags=cyclic_list())), TypeError,
         "expected str, not list", id="insert-tags-cyclic"),
    case(lambda s: s.db.insert("items", item(point=nested_dict(DEEP))), TypeError, id="insert-point-deep"),
    case(lambda s: s.db.insert("items", item(point={"x": 1, ODD: 2})), ValueError,
         f"unknown field in object: {ODD_QUOTED}", id="insert-point-odd-member"),
    case(lambda s: s.db.insert("items", item(point={"x": 1, 2: 2})), TypeError,
         "field names must be str, not int", id="insert-point-int-member"),
    case(lambda s: s.db.insert("items", item(point={})), ValueError, 'missing object field "x"',
         id="insert-point-missing-member"),
    # ---- get and delete ----
    *[
        c
        for method in ("get", "delete")
        for c in (
            case(lambda s, m=method: getattr(s.db, m)("items"), TypeError,
                 f"{method}() missing required argument 'pk' (pos 2)", id=f"{method}-no-key"),
            case(lambda s, m=method: getattr(s.db, m)(None, 1), TypeError,
                 f"{method}() argument 'collection_name' must be str, not NoneType",
                 id=f"{method}-collection-none"),
            case(lambda s, m=method: getattr(s.db, m)(ODD, 1), QuillStoreSchemaError,
                 f"schema error: unknown collection name {ODD_QUOTED}", id=f"{method}-collection-odd"),
            case(lambda s, m=method: getattr(s.db, m)("items", None), TypeError, id=f"{method}-key-none"),
            case(lambda s, m=method: getattr(s.db, m)("items", "1"), TypeError, id=f"{method}-key-str"),
            case(lambda s, m=method: getattr(s.db, m)("items", 1.5), TypeError, id=f"{method}-key-float"),
            case(lambda s, m=method: getattr(s.db, m)("items", math.nan), TypeError, id=f"{method}-key-nan"),
            case(lambda s, m=method: getattr(s.db, m)("items", I64_MAX + 1), OverflowError,
                 id=f"{method}-key-above-int64"),
            case(lambda s, m=method: getattr(s.db, m)("items", -(10**30)), OverflowError,
                 id=f"{method}-key-far-below-int64"),
            case(lambda s, m=method: getattr(s.db, m)("items", RaisingIndex()), Boom,
                 id=f"{method}-key-index-raises"),
            case(lambda s, m=method: getattr(s.db, m)("items", ReadingIndex(s.db)), OverflowError,
                 id=f"{method}-key-index-reads-database"),
            case(lambda s, m=method: getattr(s.db, m)("floats", "0.5"), TypeError,
                 id=f"{method}-float-key-str"),
        )
    ],
    # ---- schema versions ----
    case(lambda s: s.db.register_schema_version("items", ITEM_FIELDS, None, 1), TypeError,
         "register_schema_version() argument 'force' must be bool, not int", id="schema-version-force-int"),
    case(lambda s: s.db.register_schema_version(None, ITEM_FIELDS), TypeError,
         "register_schema_version() argument 'collection_name' must be str, not NoneType",
         id="schema-version-collection-none"),
    case(lambda s: s.db.register_schema_version("items", "[1]"), ValueError,
         "each field must be a JSON object", id="schema-version-fields-bad"),
    case(lambda s: s.db.register_schema_version(ODD, ITEM_FIELDS), QuillStoreSchemaError,
         f"schema error: unknown collection name {ODD_QUOTED}", id="schema-version-collection-odd"),
    case(lambda s: s.db.register_schema_version("items", fields_json(("id", "string"))),
         QuillStoreSchemaError, 'schema error: incompatible schema change: type changed for field ["id"]',
         id="schema-version-breaking"),
    case(lambda s: s.db.plan_schema_version("items", None), TypeError,
         "plan_schema_version() argument 'fields_json' must be str, not NoneType", id="plan-fields-none"),
    case(lambda s: s.db.plan_schema_version("items", ITEM_FIELDS, 5), TypeError,
         "plan_schema_version() argument 'indexes_json' must be str or None, not int",
         id="plan-indexes-int"),
    case(lambda s: s.db.plan_schema_version("items", "[" * DEEP), ValueError, id="plan-fields-deep-unclosed"),
    case(lambda s: s.db.plan_schema_version(ODD, ITEM_FIELDS), QuillStoreSchemaError,
         f"schema error: unknown collection name {ODD_QUOTED}", id="plan-collection-odd"),
    # ---- backfills and index rebuilds ----
    case(lambda s: s.db.backfill_top_level_field("items", ODD, 1), ValueError,
         f"unknown field {ODD_QUOTED}", id="backfill-field-odd"),
    case(lambda s: s.db.backfill_top_level_field("items", None, 1), TypeError,
         "backfill_top_level_field() argument 'field' must be str, not NoneType", id="backfill-field-none"),
    case(lambda s: s.db.backfill_top_level_field("items", "n", -1), OverflowError, id="backfill-n-negative"),
    case(lambda s: s.db.backfill_top_level_field("items", "n", RaisingIndex()), Boom,
         id="backfill-n-index-raises"),
    case(lambda s: s.db.backfill_top_level_field("items", "name", b"\xff"), TypeError,
         "expected str, not bytes", id="backfill-name-bytes"),
    case(lambda s: s.db.backfill_field_at_path("items", "point.x", 1), TypeError,
         "backfill_field_at_path() argument 'path' must be a sequence of str, not str",
         id="backfill-path-str"),
    case(lambda s: s.db.backfill_field_at_path("items", ["point", 1], 1), TypeError,
         "backfill_field_at_path() argument 'path' must be a sequence of str, not int item",
         id="backfill-path-int-item"),
    case(lambda s: s.db.backfill_field_at_path("items", RaisingSequence(), 1), Boom,
         id="backfill-path-getitem-raises"),
    case(lambda s: s.db.backfill_field_at_path("items", ["point", "\ud800"], 1), UnicodeEncodeError,
         id="backfill-path-surrogate"),
    case(lambda s: s.db.backfill_field_at_path("items", [ODD, "\x1f"], 1), ValueError,
         f'unknown field path [{ODD_QUOTED}, "\\u{{1f}}"]', id="backfill-path-odd"),
    case(lambda s: s.db.rebuild_indexes(None), TypeError,
         "rebuild_indexes() argument 'collection_name' must be str, not NoneType", id="rebuild-none"),
    case(lambda s: s.db.rebuild_indexes(ODD), QuillStoreSchemaError,
         f"schema error: unknown collection name {ODD_QUOTED}", id="rebuild-collection-odd"),
    # ---- snapshots and compaction ----
    case(lambda s: s.db.snapshot_bytes(), ValueError,
         "snapshot_bytes is only supported for in-memory databases", kinds=("file",),
         id="snapshot-bytes-of-file"),
    case(lambda s: s.db.export_snapshot(None), TypeError,
         "export_snapshot() argument 'dest_path' must be str, not NoneType", id="export-none"),
    case(lambda s: s.db.export_snapshot(s.dir + "/e\x00.qdb"), ValueError, "embedded null byte",
         id="export-nul"),
    case(lambda s: s.db.export_snapshot(s.dir), OSError, keeps_image=False, id="export-directory"),
    case(lambda s: s.db.export_snapshot(s.dir + "/no/such/dir.qdb"), OSError, keeps_image=False,
         id="export-missing-dir"),
    case(lambda s: s.db.compact_to(None), TypeError,
         "compact_to() argument 'dest_path' must be str, not NoneType", id="compact-to-none"),
    case(lambda s: s.db.compact_to(s.path.encode()), TypeError,
         "compact_to() argument 'dest_path' must be str, not bytes", id="compact-to-bytes"),
    case(lambda s: s.db.compact_to(s.dir + "/c.qdb"), ValueError,
         "compact_to is only supported for file-backed databases", kinds=("memory",),
         id="compact-to-of-memory"),
    case(lambda s: s.db.compact_to(s.path), OSError,
         f"compact_to destination is the database's own file: \"{{}}\"", kinds=("file",),
         id="compact-to-own-file"),
    case(lambda s: s.db.compact_to(s.dir + "/c\x00.qdb"), ValueError, "embedded null byte",
         kinds=("file",), id="compact-to-nul"),
    case(lambda s: s.db.compact(), ValueError,
         "compact_in_place is only supported for file-backed databases", kinds=("memory",),
         id="compact-of-memory"),
    # ---- collections and queries ----
    case(lambda s: s.db.collection(None), TypeError,
         "collection() argument 'name' must be str, not NoneType", id="collection-name-none"),
    case(lambda s: s.db.collection(ODD), QuillStoreSchemaError,
         f"schema error: unknown collection name {ODD_QUOTED}", id="collection-odd"),
    case(lambda s: s.db.collection("\ud800"), UnicodeEncodeError, id="collection-surrogate"),
    case(lambda s: s.db.collection("items").where([ODD], 1), ValueError, "unknown field path",
         id="query-path-odd"),
    case(lambda s: s.db.collection("items").where(["point", "\ud800"], 1), UnicodeEncodeError,
         id="query-path-surrogate"),
    case(lambda s: s.db.collection("items").where(RaisingSequence(), 1), Boom,
         id="query-path-getitem-raises"),
    case(lambda s: s.db.collection("items").where("id", RaisingIndex()), Boom,
         id="query-value-index-raises"),
    case(lambda s: s.db.collection("items").where("n", ReadingIndex(s.db)), OverflowError,
         id="query-value-index-reads-database"),
    case(lambda s: s.db.collection("items").where("name", "\udcff"), UnicodeEncodeError,
         id="query-value-surrogate"),
    case(lambda s: s.db.collection("items").where("id", 1).and_where("point.x", 1.5), TypeError,
         id="query-nested-value-float"),
    case(lambda s: s.db.collection("items").where("id", 1).limit(RaisingIndex()), Boom,
         id="query-limit-index-raises"),
    case(lambda s: s.db.collection("items").where("id", 1).limit(2**20 + 1).all(),
         QuillStoreQueryError, "query error: query limit 1048577 exceeds maximum 1048576",
         id="query-limit-over-maximum"),
    case(lambda s: s.db.collection("items").all([[ODD, "\x1f"]]), ValueError,
         f'unknown field path for this collection: [{ODD_QUOTED}, "\\u{{1f}}"]',
         id="query-fields-odd"),
    case(lambda s: s.db.collection("items").all(RaisingSequence()), Boom,
         id="query-fields-getitem-raises"),
    case(lambda s: s.db.collection("items").where("id", 1).order_by("id", desc=None), TypeError,
         "order_by() argument 'desc' must be bool, not NoneType", id="query-desc-none"),
    # ---- transactions ----
    case(lambda s: s.db.transaction().__exit__(None, None, None), QuillStoreTransactionError,
         "transaction error: no active transaction", id="exit-never-entered"),
    case(lambda s: s.db.transaction().__exit__(1, 2, 3, 4), TypeError,
         "__exit__() takes at most 3 positional arguments (4 given)", id="exit-too-many"),
    case(lambda s: s.db.transaction().__exit__(exc=None), TypeError,
         "__exit__() got an unexpected keyword argument 'exc'", id="exit-unknown-keyword"),
    case(lambda s: s.db.transaction().__enter__(None), TypeError, id="enter-argument"),
]


@pytest.mark.parametrize(
    "kind, call, exc, message, keeps_image",
    [
        pytest.param(kind, call, exc, message, keeps_image, id=f"{kind}-{p.id}")
        for p in CASES
        for call, exc, message, kinds, keeps_image in [p.values]
        for kind in kinds
    ],
)
def test_bad_input_raises_and_changes_nothing(tmp_path, kind, call, exc, message, keeps_image):
    store = Store(kind, tmp_path)
    before_image, before = store.image(), store.dump()
    with pytest.raises(exc) as info:
        call(store)
    if message is not None:
        assert str(info.value) == message.replace("{}", store.path)
    assert store.dump() == before
    if keeps_image or store.kind == "memory":
        assert store.image() == before_image
    else:
        assert store.dump(store.reopened()) == before

    # Still usable, and no transaction was left open: the write reaches the image.
    fresh = {"id": 1000, "name": "fresh", "tags": ["t"]}
    store.db.insert("items", fresh)
    assert store.db.get("items", 1000) == {**fresh, "blob": None, "n": None, "point": None, "score": None}
    assert store.image() != before_image


SIDE_EFFECT_FREE = ("insert-", "get-", "delete-", "backfill-", "plan-", "schema-version-", "rebuild-",
                    "collection-", "query-")


def test_bad_input_inside_a_transaction_keeps_it_open(store):
    """Refused calls inside a transaction leave its staged writes alone; the
    transaction then commits exactly what was staged."""
    before = store.dump()
    cases = [p for p in CASES if p.id.startswith(SIDE_EFFECT_FREE)]
    with store.db.transaction():
        store.db.insert("items", {"id": 2, "name": "two"})
        store.db.delete("items", I64_MAX)
        for p in cases:
            call, exc, message, kinds, _ = p.values
            with pytest.raises(exc):
                call(store)
        store.db.insert("items", {"id": 0, "name": "zero"})
    names, rows = before
    rows[("items", "2")] = {"blob": None, "id": 2, "n": None, "name": "two", "point": None,
                            "score": None, "tags": None}
    rows[("items", "0")] = {**rows[("items", "2")], "id": 0, "name": "zero"}
    rows[("items", repr(I64_MAX))] = None
    assert store.dump() == (names, rows)
    assert store.dump(store.reopened()) == (names, rows)


class TestValuesAtTheEdgesAreKept:
    """Hostile-looking input that is valid is stored exactly."""

    def test_limits_and_odd_bytes_round_trip(self, store):
        rows = [
            {"id": 10, "name": "x" * MAX_VALUE},
            {"id": 11, "name": "\u00e9\U0001f600" * (512 * 1024), "tags": ["", "\x00", ODD]},
            {"id": 12, "name": ODD, "blob": b"\xff\xfe\xc0\x80\xed\xa0\x80" + bytes(range(256)),
             "n": U64_MAX, "score": 0.0, "point": {"x": I64_MIN}},
            {"id": 13, "name": "negative zero", "score": -0.0},
        ]
        for row in rows:
            store.db.insert("items", row)
        for handle in (store.db, store.reopened()):
            for row in rows:
                got = handle.get("items", row["id"])
                assert {k: v for k, v in got.items() if v is not None} == row
        assert math.copysign(1.0, store.db.get("items", 13)["score"]) == -1.0

    def test_nan_passes_float_bounds(self, store):
        # Bounds compare with IEEE semantics, so NaN is neither below the
        # minimum nor above the maximum.
        store.db.insert("items", {"id": 20, "name": "nan", "score": math.nan})
        assert math.isnan(store.db.get("items", 20)["score"])
        assert math.isnan(store.reopened().get("items", 20)["score"])

    def test_names_needing_every_escape(self, store):
        fields = fields_json((ODD, "string"), ("v", {"optional": {"object": [
            {"path": [ODD], "type": "int64"}]}}))
        assert store.db.register_collection(ODD, fields, ODD) == (3, 1)
        store.db.insert(ODD, {ODD: ODD, "v": {ODD: -5}})
        for handle in (store.db, store.reopened()):
            assert handle.collection_names() == sorted(["floats", "items", ODD])
            assert handle.get(ODD, ODD) == {ODD: ODD, "v": {ODD: -5}}
        with pytest.raises(ValueError) as info:
            store.db.insert(ODD, {ODD: "k", "v": {ODD: 1, "x": 2}})
        assert str(info.value) == 'unknown field in object: "x"'

    @pytest.mark.parametrize("key", [math.nan, math.inf, -math.inf])
    def test_non_finite_float_keys_are_never_found(self, store, key):
        before_image, before = store.image(), store.dump()
        assert store.db.get("floats", key) is None
        assert store.db.delete("floats", key) is None
        assert store.image() == before_image
        assert store.dump() == before
