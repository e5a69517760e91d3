"""Python code that calls back into the database during a conversion, and
reference or memory growth over repeated calls."""
import datetime
import gc
import sys
import tracemalloc
import uuid

import pytest

from quillstore import (
    Database,
    QuillStoreSchemaError,
    QuillStoreTransactionError,
    QuillStoreValidationError,
)

from conftest import USERS_FIELDS, fields_json

WIDE_FIELDS = fields_json(
    ("id", "int64"),
    ("u", {"optional": "uuid"}),
    ("t", {"optional": "timestamp"}),
    ("tags", {"optional": {"list": "string"}}),
    ("o", {"optional": {"object": [{"path": ["x"], "type": "float64"}]}}),
    ("b", {"optional": "bytes"}),
)


@pytest.fixture
def wide():
    db = Database.open_in_memory()
    db.register_collection("w", WIDE_FIELDS, "id")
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


U = uuid.UUID(int=12345)
T = datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc)
ROW = {"id": 1, "u": U, "t": T, "tags": ["a", "b"], "o": {"x": 2.5}, "b": bytearray(b"xy")}
BAD_ROW = {"id": 1, "u": U, "tags": ("not", "a", "list")}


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


OPERATIONS = {
    "insert": lambda db: db.insert("w", ROW),
    "get": lambda db: db.get("w", 1),
    "get missing": lambda db: db.get("w", 99),
    "delete missing": lambda db: db.delete("w", 99),
    "insert bad value": expect(ValueError, lambda db: db.insert("w", BAD_ROW)),
    "insert unknown field": expect(ValueError, lambda db: db.insert("w", {"id": 1, "zz": 1})),
    "insert engine error": expect(QuillStoreSchemaError, lambda db: db.insert("w", {"u": U})),
    "unknown collection": expect(QuillStoreSchemaError, lambda db: db.get("nope", 1)),
    "bad pk": expect(TypeError, lambda db: db.get("w", "x")),
    "argument error": expect(TypeError, lambda db: db.insert("w", row=[1])),
    "duplicate collection": expect(
        QuillStoreSchemaError, lambda db: db.register_collection("w", WIDE_FIELDS, "id")
    ),
    "bad fields_json": expect(ValueError, lambda db: db.register_collection("x", "[", "id")),
    "plan": lambda db: db.plan_schema_version("w", WIDE_FIELDS),
    "plan breaking": lambda db: db.plan_schema_version("w", USERS_FIELDS),
    "names, path, recovery_info": lambda db: (db.collection_names(), db.path(), db.recovery_info),
    "snapshot_bytes": lambda db: db.snapshot_bytes(),
    "open snapshot": lambda db: Database.open_snapshot_bytes(db.snapshot_bytes()),
    "bad snapshot": expect(ValueError, lambda db: Database.open_snapshot_bytes(b"TDB1" * 20)),
    "backfill unknown": expect(ValueError, lambda db: db.backfill_field_at_path("w", ["a"], 1)),
    "compact refused": expect(ValueError, lambda db: db.compact()),
    "transaction commit": txn_commit,
    "transaction rollback": txn_rollback,
    "nested transaction": txn_nested,
    "dropped transaction": txn_dropped,
    "exit never entered": expect(
        QuillStoreTransactionError, lambda db: db.transaction().__exit__(None, None, None)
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


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_repeated_calls_do_not_grow_the_process(wide, name):
    op = OPERATIONS[name]
    wide.insert("w", ROW)
    watched = [ROW, U, T, ROW["tags"], ROW["o"], ROW["b"], BAD_ROW, wide]
    for _ in range(50):
        op(wide)
    gc.collect()
    refs_before = [sys.getrefcount(o) for o in watched]
    objects_before = len(gc.get_objects())
    growth = traced_growth(op, wide, 1000)
    assert [sys.getrefcount(o) for o in watched] == refs_before
    assert len(gc.get_objects()) - objects_before < 50
    # A leak of even one small object per call would keep 1000 of them.
    assert growth < 16 * 1024, f"{name}: {growth} bytes kept"
