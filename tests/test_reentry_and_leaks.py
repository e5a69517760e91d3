"""Python code that calls back into the database during a conversion, and
growth of references, objects, memory or file descriptors over repeated calls
of every Database, Transaction, Collection and Query method, on its main path
and its errors."""
import datetime
import gc
import os
import shutil
import sys
import threading
import tracemalloc
import uuid

import pytest

from quillstore import (
    Collection,
    Database,
    Query,
    QuillStoreFormatError,
    QuillStoreQueryError,
    QuillStoreSchemaError,
    QuillStoreTransactionError,
    QuillStoreValidationError,
    Transaction,
)

from conftest import USERS_FIELDS, fields_json

WIDE_FIELDS = fields_json(
    ("id", "int64"),
    ("u", {"optional": "uuid"}),
    ("t", {"optional": "timestamp"}),
    ("tags", {"optional": {"list": "string"}}),
    ("o", {"optional": {"object": [{"path": ["x"], "type": "float64"}]}}),
    ("b", {"optional": "bytes"}),
    (("n", "m"), {"optional": "int64"}),
)
WIDE_INDEXES = '[{"name": "by_t", "path": ["t"], "kind": "index"}]'


@pytest.fixture
def wide():
    db = Database.open_in_memory()
    db.register_collection("w", WIDE_FIELDS, "id", WIDE_INDEXES)
    return db


class TestReentry:
    """Conversions run outside every engine lock, so a callback may use the
    database; whatever it does, the outer call ends cleanly."""

    def test_index_inserts_into_the_same_collection(self, db):
        class Sneaky:
            def __index__(self):
                db.insert("users", {"id": 2, "name": "from callback"})
                return 1

        db.insert("users", {"id": Sneaky(), "name": "outer"})
        assert db.get("users", 1)["name"] == "outer"
        assert db.get("users", 2)["name"] == "from callback"

    def test_float_changes_the_schema_under_the_row(self):
        db = Database.open_in_memory()
        db.register_collection("c", fields_json(("id", "int64"), ("x", "float64")), "id")
        stricter = fields_json(("id", "int64"), ("x", "float64"), ("y", "string"))

        class Sneaky:
            def __float__(self):
                db.register_schema_version("c", stricter, force=True)
                return 1.0

        with pytest.raises((QuillStoreSchemaError, QuillStoreValidationError)):
            db.insert("c", {"id": 1, "x": Sneaky()})
        assert db.get("c", 1) is None

    def test_index_of_a_key_deletes_the_row(self, db):
        db.insert("users", {"id": 1, "name": "a"})

        class Sneaky:
            def __index__(self):
                db.delete("users", 1)
                return 1

        assert db.get("users", Sneaky()) is None

    def test_index_begins_a_transaction_midway(self, db):
        txn = db.transaction()

        class Sneaky:
            def __index__(self):
                txn.__enter__()
                return 1

        db.insert("users", {"id": Sneaky(), "name": "staged"})
        txn.__exit__(KeyError, KeyError(), None)
        assert db.get("users", 1) is None
        with pytest.raises(QuillStoreTransactionError):
            txn.__exit__(None, None, None)

    def test_key_eq_and_hash_are_not_consulted(self, db):
        calls = []

        class Key(str):
            armed = False

            def __hash__(self):
                if Key.armed:
                    calls.append("hash")
                    db.insert("users", {"id": 5, "name": "x"})
                return str.__hash__(self)

            def __eq__(self, other):
                if Key.armed:
                    calls.append("eq")
                    db.delete("users", 1)
                return str.__eq__(self, other)

        row = {Key("id"): 1, Key("name"): "a"}
        Key.armed = True
        db.insert("users", row)
        Key.armed = False
        assert db.get("users", 1) == {"age": None, "id": 1, "name": "a"}
        assert calls == [] and db.get("users", 5) is None

    def test_uuid_bytes_attribute_that_reads_the_database(self, wide):
        class Id(uuid.UUID):
            @property
            def bytes(self):
                wide.get("w", 1)
                return uuid.UUID.bytes.fget(self)

        u = Id(int=7)
        wide.insert("w", {"id": 1, "u": u})
        assert wide.get("w", 1)["u"] == uuid.UUID(int=7)

    def test_errors_raised_by_callbacks_propagate(self, wide):
        """An exception from the value's own code is not taken for a value of
        the wrong kind, also where another form would be tried next."""

        class Boom(Exception):
            pass

        class Bad:
            def __index__(self):
                raise Boom

        with pytest.raises(Boom):
            wide.insert("w", {"id": 1, "t": Bad()})
        with pytest.raises(Boom):
            wide.insert("w", {"id": Bad()})
        with pytest.raises(Boom):
            wide.insert("w", {"id": 1, "u": [Bad()] * 16})
        assert wide.get("w", 1) is None

    @pytest.mark.skipif(
        sys.version_info >= (3, 12),
        reason="from 3.12 on, the depth of C code no longer follows sys.setrecursionlimit",
    )
    def test_recursion_limit_is_a_clean_error(self):
        deep_type, deep_value = "int64", 1
        for _ in range(12):
            deep_type, deep_value = {"list": deep_type}, [deep_value]
        db = Database.open_in_memory()
        db.register_collection("d", fields_json(("id", "int64"), ("v", deep_type)), "id")
        db.insert("d", {"id": 1, "v": deep_value})
        for call in (lambda: db.insert("d", {"id": 2, "v": deep_value}), lambda: db.get("d", 1)):
            old = sys.getrecursionlimit()
            lowest = 10
            while True:  # the lowest limit the current depth allows
                try:
                    sys.setrecursionlimit(lowest)
                    break
                except RecursionError:
                    lowest += 1
            sys.setrecursionlimit(lowest + 4)
            try:
                with pytest.raises(RecursionError) as info:
                    call()
            finally:
                sys.setrecursionlimit(old)
            assert str(info.value) == "maximum recursion depth exceeded while converting a row value"
        assert db.get("d", 2) is None
        assert db.get("d", 1)["v"] == deep_value


def expect(exc, fn):
    def run(db):
        try:
            fn(db)
        except exc:
            return
        raise AssertionError(f"expected {exc.__name__}")

    return run


def in_transaction(fn):
    def run(db):
        with db.transaction():
            fn(db)

    return run


def beside(db, name):
    """A path in the folder of the file database `db`."""
    return os.path.join(os.path.dirname(db.path()), name)


U = uuid.UUID(int=12345)
T = datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc)
ROW = {"id": 1, "u": U, "t": T, "tags": ["a", "b"], "o": {"x": 2.5}, "b": bytearray(b"xy")}
BAD_ROW = {"id": 1, "u": U, "tags": ("not", "a", "list")}
NEEDS_MIGRATION = WIDE_FIELDS[:-1] + ', {"path": ["extra"], "type": "string"}]'


def txn_commit(db):
    with db.transaction():
        db.insert("w", {"id": 2})


def txn_rollback(db):
    try:
        with db.transaction():
            db.insert("w", {"id": 3})
            raise KeyError
    except KeyError:
        pass


def txn_nested(db):
    with db.transaction():
        try:
            db.transaction().__enter__()
        except QuillStoreTransactionError:
            pass


def txn_dropped(db):
    t = db.transaction()
    t.__enter__()
    db.insert("w", {"id": 4})
    del t


def close_inside_transaction(db):
    other = Database.open(beside(db, "other.qdb"))
    txn = other.transaction()
    txn.__enter__()
    other.insert("w", {"id": 6})
    # Dropping both discards the transaction and closes the file, which the
    # next open of the same path needs.


def fresh_collection(db):
    fresh = Database.open_in_memory()
    fresh.register_collection("w", WIDE_FIELDS, "id", WIDE_INDEXES)
    return fresh


def new_schema_version(db):
    fresh = fresh_collection(db)
    fresh.insert("w", ROW)
    fresh.register_schema_version("w", NEEDS_MIGRATION, None, True)
    fresh.backfill_top_level_field("w", "extra", "filled")


# Calls that another thread makes while this one holds a transaction open.
REFUSED_TO_OTHER_THREADS = [
    expect(RuntimeError, call)
    for call in (
        lambda db: db.get("w", 1),
        lambda db: db.insert("w", ROW),
        lambda db: db.delete("w", 1),
        lambda db: db.collection_names(),
        lambda db: db.path(),
        lambda db: db.recovery_info,
        lambda db: db.snapshot_bytes(),
        lambda db: db.checkpoint(),
        lambda db: db.register_collection("x", WIDE_FIELDS, "id"),
        lambda db: db.register_schema_version("w", WIDE_FIELDS),
        lambda db: db.plan_schema_version("w", WIDE_FIELDS),
        lambda db: db.backfill_top_level_field("w", "t", T),
        lambda db: db.backfill_field_at_path("w", ["n", "m"], 1),
        lambda db: db.rebuild_indexes("w"),
        lambda db: db.export_snapshot(os.path.join("no such folder", "unused.snap")),
        lambda db: db.transaction().__enter__(),
        lambda db: db.transaction().__exit__(None, None, None),
        lambda db: db.collection("w"),
    )
]


def other_thread_during_transaction(db):
    failures = []

    def run():
        try:
            for call in REFUSED_TO_OTHER_THREADS:
                call(db)
        except BaseException as e:  # noqa: BLE001 - reported by the calling thread
            failures.append(repr(e))

    with db.transaction():
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    assert not failures, failures


class FieldRef:
    path = ["o", "x"]


def query_in_transaction(db):
    with db.transaction():
        db.insert("w", {"id": 7, "t": 5})
        db.collection("w").gte_where("t", 0).order_by("t", desc=True).all()


# Each public method of Database, Transaction, Collection and Query: its main
# path and its errors, on an in-memory database holding collection "w".
OPERATIONS = {
    "open_in_memory": lambda db: Database.open_in_memory(),
    "open_in_memory with an argument": expect(TypeError, lambda db: Database.open_in_memory(1)),
    "snapshot_bytes": lambda db: db.snapshot_bytes(),
    "open_snapshot_bytes": lambda db: Database.open_snapshot_bytes(db.snapshot_bytes()),
    "open_snapshot_bytes bad image": expect(
        ValueError, lambda db: Database.open_snapshot_bytes(b"TDB1" * 20)
    ),
    "open_snapshot_bytes of a str": expect(TypeError, lambda db: Database.open_snapshot_bytes("x")),
    "names, path, recovery_info": lambda db: (db.collection_names(), db.path(), db.recovery_info),
    "path with an argument": expect(TypeError, lambda db: db.path(1)),
    "insert": lambda db: db.insert("w", ROW),
    "insert bad value": expect(ValueError, lambda db: db.insert("w", BAD_ROW)),
    "insert unknown field": expect(ValueError, lambda db: db.insert("w", {"id": 1, "zz": 1})),
    "insert engine error": expect(QuillStoreSchemaError, lambda db: db.insert("w", {"u": U})),
    "argument error": expect(TypeError, lambda db: db.insert("w", row=[1])),
    "get": lambda db: db.get("w", 1),
    "get missing": lambda db: db.get("w", 99),
    "unknown collection": expect(QuillStoreSchemaError, lambda db: db.get("nope", 1)),
    "bad pk": expect(TypeError, lambda db: db.get("w", "x")),
    "insert and delete": lambda db: (db.insert("w", {"id": 5}), db.delete("w", 5)),
    "delete missing": lambda db: db.delete("w", 99),
    "delete bad pk": expect(TypeError, lambda db: db.delete("w", 1.5)),
    "register_collection": fresh_collection,
    "duplicate collection": expect(
        QuillStoreSchemaError, lambda db: db.register_collection("w", WIDE_FIELDS, "id")
    ),
    "unknown primary field": expect(
        QuillStoreSchemaError, lambda db: db.register_collection("x", WIDE_FIELDS, "nope")
    ),
    "bad fields_json": expect(ValueError, lambda db: db.register_collection("x", "[", "id")),
    "bad indexes_json": expect(
        ValueError, lambda db: db.register_collection("x", WIDE_FIELDS, "id", '[{"name": 1}]')
    ),
    "plan": lambda db: db.plan_schema_version("w", WIDE_FIELDS),
    "plan breaking": lambda db: db.plan_schema_version("w", USERS_FIELDS),
    "plan unknown collection": expect(
        QuillStoreSchemaError, lambda db: db.plan_schema_version("nope", WIDE_FIELDS)
    ),
    "register_schema_version and backfill": new_schema_version,
    "schema version needs migration": expect(
        QuillStoreSchemaError, lambda db: db.register_schema_version("w", NEEDS_MIGRATION)
    ),
    "schema version bad fields_json": expect(
        ValueError, lambda db: db.register_schema_version("w", "[", force=True)
    ),
    "backfill_top_level_field": lambda db: db.backfill_top_level_field("w", "t", T),
    "backfill_top_level_field bad value": expect(
        ValueError, lambda db: db.backfill_top_level_field("w", "t", "not a time")
    ),
    "backfill_top_level_field unknown": expect(
        ValueError, lambda db: db.backfill_top_level_field("w", "zz", 1)
    ),
    "backfill_field_at_path": lambda db: db.backfill_field_at_path("w", ("n", "m"), 7),
    "backfill_field_at_path unknown": expect(
        ValueError, lambda db: db.backfill_field_at_path("w", ["a"], 1)
    ),
    "backfill_field_at_path bad segment": expect(
        TypeError, lambda db: db.backfill_field_at_path("w", ["n", 1], 1)
    ),
    "rebuild_indexes": lambda db: db.rebuild_indexes("w"),
    "rebuild_indexes unknown": expect(QuillStoreSchemaError, lambda db: db.rebuild_indexes("x")),
    "checkpoint": lambda db: db.checkpoint(),
    "compact refused": expect(ValueError, lambda db: db.compact()),
    "compact_to refused": expect(
        ValueError, lambda db: db.compact_to(os.path.join("no such folder", "unused.qdb"))
    ),
    "transaction commit": txn_commit,
    "transaction rollback": txn_rollback,
    "nested transaction": txn_nested,
    "dropped transaction": txn_dropped,
    "exit never entered": expect(
        QuillStoreTransactionError, lambda db: db.transaction().__exit__(None, None, None)
    ),
    "exit argument error": expect(TypeError, lambda db: db.transaction().__exit__(1, 2, 3, 4)),
    "other thread during a transaction": other_thread_during_transaction,
    "collection": lambda db: db.collection("w"),
    "collection unknown": expect(QuillStoreSchemaError, lambda db: db.collection("nope")),
    "where, and_where, all": lambda db: db.collection("w").where("id", 1).and_where(
        ["n", "m"], 7).all(),
    "all with fields": lambda db: db.collection("w").all(["u", "o.x", "tags", FieldRef()]),
    "or_where, order_by, limit, explain": lambda db: db.collection("w").where("t", T).or_where(
        db.collection("w").gte_where("id", 0)).order_by("t").limit(3).explain(),
    "query in a transaction": query_in_transaction,
    "where bad value": expect(TypeError, lambda db: db.collection("w").where("id", "x")),
    "where bad path": expect(ValueError, lambda db: db.collection("w").where("a..b", 1)),
    "all unknown field": expect(ValueError, lambda db: db.collection("w").all(["zz"])),
    "query limit over maximum": expect(
        QuillStoreQueryError, lambda db: db.collection("w").where("id", 1).limit(2**21).all()
    ),
    "or_where argument error": expect(
        TypeError, lambda db: db.collection("w").where("id", 1).or_where(None)
    ),
}

# The same for what needs a database file: `db` is one in its own folder,
# next to a snapshot of it ("w.snap"), a closed copy ("other.qdb") and a
# file that is not a database ("junk.qdb").
FILE_OPERATIONS = {
    "open and close": lambda db: Database.open(beside(db, "other.qdb")).get("w", 1),
    "open read-only": lambda db: Database.open(
        beside(db, "other.qdb"), read_only=True, recovery="strict"
    ).get("w", 1),
    "open read-only beside the writer": lambda db: Database.open(db.path(), read_only=True),
    "open twice": expect(OSError, lambda db: Database.open(db.path())),
    "open missing read-only": expect(
        OSError, lambda db: Database.open(beside(db, "missing.qdb"), read_only=True)
    ),
    "open not a database": expect(
        QuillStoreFormatError, lambda db: Database.open(beside(db, "junk.qdb"))
    ),
    "open bad recovery": expect(
        ValueError, lambda db: Database.open(beside(db, "x.qdb"), recovery="never")
    ),
    "close inside a transaction": close_inside_transaction,
    "writes": lambda db: (db.insert("w", ROW), db.delete("w", 1), db.get("w", 1)),
    "transaction commit": txn_commit,
    "recovery_info": lambda db: db.recovery_info,
    "snapshot_bytes refused": expect(ValueError, lambda db: db.snapshot_bytes()),
    "export_snapshot": lambda db: db.export_snapshot(beside(db, "out.snap")),
    "export_snapshot without a folder": expect(
        OSError, lambda db: db.export_snapshot(beside(db, "no/out.snap"))
    ),
    "export_snapshot in a transaction": in_transaction(
        expect(QuillStoreTransactionError, lambda db: db.export_snapshot(beside(db, "t.snap")))
    ),
    "open_snapshot": lambda db: Database.open_snapshot(beside(db, "w.snap")).get("w", 1),
    "open_snapshot missing": expect(
        OSError, lambda db: Database.open_snapshot(beside(db, "missing.snap"))
    ),
    "open_snapshot not a database": expect(
        QuillStoreFormatError, lambda db: Database.open_snapshot(beside(db, "junk.qdb"))
    ),
    "restore_snapshot": lambda db: Database.restore_snapshot(
        beside(db, "w.snap"), beside(db, "restored.qdb")
    ),
    "restore_snapshot missing": expect(
        OSError, lambda db: Database.restore_snapshot(beside(db, "missing.snap"), beside(db, "r"))
    ),
    "restore_snapshot without a folder": expect(
        OSError, lambda db: Database.restore_snapshot(beside(db, "w.snap"), beside(db, "no/r"))
    ),
    "compact_to": lambda db: db.compact_to(beside(db, "copy.qdb")),
    "compact_to its own file": expect(OSError, lambda db: db.compact_to(db.path())),
    "compact_to in a transaction": in_transaction(
        expect(QuillStoreTransactionError, lambda db: db.compact_to(beside(db, "t.qdb")))
    ),
    "compact": lambda db: db.compact(),
    "compact read-only": expect(
        OSError, lambda db: Database.open(db.path(), read_only=True).compact()
    ),
    "compact in a transaction": in_transaction(
        expect(QuillStoreTransactionError, lambda db: db.compact())
    ),
    "checkpoint": lambda db: db.checkpoint(),
    "checkpoint read-only": expect(
        OSError, lambda db: Database.open(beside(db, "other.qdb"), read_only=True).checkpoint()
    ),
    "checkpoint in a transaction": in_transaction(
        expect(QuillStoreTransactionError, lambda db: db.checkpoint())
    ),
}


def traced_growth(op, db, rounds):
    """Python memory still held after `rounds` more calls, past a first batch."""
    tracemalloc.start()
    try:
        marks = []
        for _ in range(2):
            for _ in range(rounds):
                op(db)
            gc.collect()
            marks.append(tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    return marks[1] - marks[0]


CLASSES = [
    Database,
    Transaction,
    Collection,
    Query,
    QuillStoreFormatError,
    QuillStoreSchemaError,
    QuillStoreTransactionError,
    QuillStoreValidationError,
]


def open_descriptors():
    return len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else 0


def assert_calls_do_not_grow(name, op, db, rounds):
    """Runs `op` 2 * rounds times after a warm-up and checks that no object,
    reference, byte of Python memory or file descriptor stays behind."""
    # The call's arguments and the classes whose instances it makes: nothing
    # else refers to them, so their counts must come back exactly.
    watched = [ROW, U, T, ROW["tags"], ROW["o"], ROW["b"], BAD_ROW, db, *CLASSES]
    # The singletons the module hands out are shared with the whole
    # interpreter: a thread still finishing after `join` (or any other
    # interpreter machinery) moves their counts by a few references. A leak
    # there keeps one reference per call, so it shows as growth of at least
    # the number of calls, far above that noise.
    singletons = [None, True, False]
    for _ in range(max(3, rounds // 20)):
        op(db)
    gc.collect()
    refs_before = [sys.getrefcount(o) for o in watched]
    singletons_before = [sys.getrefcount(o) for o in singletons]
    objects_before = len(gc.get_objects())
    descriptors_before = open_descriptors()
    growth = traced_growth(op, db, rounds)
    new_objects = len(gc.get_objects()) - objects_before
    refs_after = [sys.getrefcount(o) for o in watched]
    kept = [repr(o)[:60] for o, a, b in zip(watched, refs_before, refs_after) if a != b]
    kept += [
        repr(o)
        for o, a, b in zip(singletons, singletons_before, map(sys.getrefcount, singletons))
        if abs(b - a) >= rounds
    ]
    assert not kept, f"{name}: references kept to {kept}"
    assert new_objects < max(1, rounds // 20), f"{name}: {new_objects} objects kept"
    assert open_descriptors() == descriptors_before, f"{name}: file descriptors kept"
    # A leak of even one small object per call would keep `rounds` of them.
    assert growth < 16 * rounds, f"{name}: {growth} bytes kept"


# Cases that start a thread on every call run fewer rounds.
FEWER_ROUNDS = {"other thread during a transaction": 100}


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_repeated_calls_do_not_grow_the_process(wide, name):
    wide.insert("w", ROW)
    assert_calls_do_not_grow(name, OPERATIONS[name], wide, FEWER_ROUNDS.get(name, 1000))


@pytest.fixture(scope="module")
def file_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wide_file")
    db = Database.open(str(folder / "w.qdb"))
    db.register_collection("w", WIDE_FIELDS, "id", WIDE_INDEXES)
    db.insert("w", ROW)
    db.export_snapshot(str(folder / "w.snap"))
    del db
    Database.restore_snapshot(str(folder / "w.snap"), str(folder / "other.qdb"))
    (folder / "junk.qdb").write_bytes(b"not a database" * 8)
    return folder


@pytest.fixture
def wide_file(file_folder, tmp_path):
    """A copy of `file_folder` per test (copying does not sync), open on w.qdb."""
    shutil.copytree(file_folder, tmp_path, dirs_exist_ok=True)
    return Database.open(str(tmp_path / "w.qdb"))


@pytest.mark.parametrize("name", list(FILE_OPERATIONS))
def test_repeated_file_operations_do_not_grow_the_process(wide_file, name):
    # Fewer rounds: most of these sync files.
    assert_calls_do_not_grow(name, FILE_OPERATIONS[name], wide_file, 10)
