"""Database.close(), the `closed` property and the database as a context
manager, with their asyncio twins."""
import asyncio
import dataclasses
import gc
import threading

import pytest

from quillstore import AsyncDatabase, Database, models

from conftest import USERS_FIELDS

CLOSED = "database is closed"
BLOCKED = (
    "operation blocked: a transaction is open on this database handle; "
    "finish or roll back the transaction first"
)


@dataclasses.dataclass
class Pet:
    __quillstore_primary_key__ = "id"
    id: int
    name: str


def open_users(path):
    db = Database.open(path)
    db.register_collection("users", USERS_FIELDS, "id")
    return db


def names(path):
    """The names of the committed rows of `users`, read by a fresh handle."""
    db = Database.open(path, read_only=True)
    try:
        return sorted(row["name"] for row in db.collection("users").all())
    finally:
        db.close()


def outcome(fn):
    """fn's result, or the exception it raised."""
    try:
        return fn()
    except BaseException as e:  # noqa: BLE001 - handed back to the test
        return e


def in_thread(fn):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("value", outcome(fn)))
    t.start()
    t.join()
    return out["value"]


# Every call on the handle and on the objects made from it before the
# close. `o` holds the database and those objects.
REFUSED = {
    "get": lambda o: o.db.get("users", 1),
    "insert": lambda o: o.db.insert("users", {"id": 2, "name": "b"}),
    "insert_many": lambda o: o.db.insert_many("users", [{"id": 2, "name": "b"}]),
    "delete": lambda o: o.db.delete("users", 1),
    "path": lambda o: o.db.path(),
    "recovery_info": lambda o: o.db.recovery_info,
    "collection_names": lambda o: o.db.collection_names(),
    "collection": lambda o: o.db.collection("users"),
    "register_collection": lambda o: o.db.register_collection("x", USERS_FIELDS, "id"),
    "plan_schema_version": lambda o: o.db.plan_schema_version("users", USERS_FIELDS),
    "backfill": lambda o: o.db.backfill_top_level_field("users", "age", 3),
    "rebuild_indexes": lambda o: o.db.rebuild_indexes("users"),
    "snapshot_bytes": lambda o: o.db.snapshot_bytes(),
    "checkpoint": lambda o: o.db.checkpoint(),
    "compact": lambda o: o.db.compact(),
    "compact_to": lambda o: o.db.compact_to(o.other_path),
    "export_snapshot": lambda o: o.db.export_snapshot(o.other_path),
    "transaction": lambda o: o.db.transaction(),
    "with": lambda o: o.db.__enter__(),
    "collection.all": lambda o: o.collection.all(),
    "collection.where": lambda o: o.collection.where("id", 1),
    "query.all": lambda o: o.query.all(),
    "query.explain": lambda o: o.query.explain(),
    "query.and_where": lambda o: o.query.and_where("name", "a"),
    "query.limit": lambda o: o.query.limit(1),
    "query.order_by": lambda o: o.query.order_by("name"),
    "query.or_where": lambda o: o.query.or_where(o.query),
    "transaction.__enter__": lambda o: o.transaction.__enter__(),
    "model.insert": lambda o: o.pets.insert(Pet(2, "rex")),
    "model.get": lambda o: o.pets.get(1),
    "model.all": lambda o: o.pets.all(),
    "model.update": lambda o: o.pets.update(1, {"name": "tom"}),
    "models.collection": lambda o: models.collection(o.db, Pet),
}

# The calls whose handling differs by kind also run on an in-memory
# database: the closed check comes before the kind's own refusal.
REFUSED_CASES = [pytest.param("file", call, id=name) for name, call in REFUSED.items()] + [
    pytest.param("memory", REFUSED[name], id="memory-" + name)
    for name in ("compact", "compact_to", "export_snapshot", "snapshot_bytes")]


class TestClose:
    def test_close_is_idempotent_and_reported_by_closed(self, db):
        assert db.closed is False
        assert db.close() is None
        assert db.closed is True
        assert db.close() is None
        assert db.closed is True
        with pytest.raises(AttributeError):
            db.closed = False

    @pytest.mark.parametrize("kind,call", REFUSED_CASES)
    def test_every_later_call_is_refused(self, tmp_path, kind, call):
        db = open_users(str(tmp_path / "a.qdb")) if kind == "file" else Database.open_in_memory()
        if kind == "memory":
            db.register_collection("users", USERS_FIELDS, "id")
        db.insert("users", {"id": 1, "name": "a"})
        o = type("Objects", (), {})()
        o.db = db
        o.other_path = str(tmp_path / "other.qdb")
        o.collection = db.collection("users")
        o.query = o.collection.where("id", 1)
        o.transaction = db.transaction()
        o.pets = models.collection(db, Pet)
        o.pets.insert(Pet(1, "tom"))
        db.close()
        with pytest.raises(RuntimeError) as info:
            call(o)
        assert str(info.value) == CLOSED

    # What may still refer to the handle when it is closed.
    KEEPERS = {
        "transaction": lambda db: db.transaction(),
        "entered transaction": lambda db: (lambda txn: (txn.__enter__(), txn)[1])(db.transaction()),
        "query": lambda db: db.collection("users").where("id", 1),
        "model collection": lambda db: models.collection(db, Pet),
        "saved exception": lambda db: outcome(lambda: db.get("missing", 1)),
        "cycle": lambda db: (lambda cycle: cycle.append(cycle) or cycle)([db]),
    }

    @pytest.mark.parametrize("keep", KEEPERS.values(), ids=KEEPERS.keys())
    def test_reopen_at_once_while_something_refers_to_the_handle(self, db_path, keep):
        gc.disable()  # a cycle must not be collected behind the test's back
        try:
            db = open_users(db_path)
            db.insert("users", {"id": 1, "name": "a"})
            kept = keep(db)
            db.close()
            again = Database.open(db_path)
            assert again.get("users", 1)["name"] == "a"
            again.close()
            assert kept is not None
        finally:
            gc.enable()

    def test_close_inside_a_transaction_rolls_it_back(self, db_path):
        db = open_users(db_path)
        db.insert("users", {"id": 1, "name": "kept"})
        with pytest.raises(RuntimeError) as info:
            with db.transaction():
                db.insert("users", {"id": 2, "name": "staged"})
                db.close()
        # Leaving the block would commit: nothing is left to commit.
        assert str(info.value) == CLOSED
        assert names(db_path) == ["kept"]

    def test_exception_leaving_a_transaction_closed_inside_it_propagates(self, db_path):
        db = open_users(db_path)
        with pytest.raises(KeyError):
            with db.transaction():
                db.insert("users", {"id": 2, "name": "staged"})
                db.close()
                raise KeyError("body")
        assert names(db_path) == []

    def test_another_threads_close_is_refused_while_a_transaction_is_open(self, db_path):
        db = open_users(db_path)
        with db.transaction():
            db.insert("users", {"id": 1, "name": "a"})
            refused = in_thread(db.close)
            assert isinstance(refused, RuntimeError) and str(refused) == BLOCKED
            assert not db.closed
        assert names(db_path) == ["a"]
        db.close()


class TestContextManager:
    def test_with_binds_the_database_and_closes_on_leaving(self, db_path):
        with open_users(db_path) as db:
            assert isinstance(db, Database)
            db.insert("users", {"id": 1, "name": "a"})
        assert db.closed
        assert names(db_path) == ["a"]

    def test_with_closes_when_the_body_raises_and_keeps_the_exception(self, db_path):
        error = ValueError("body")
        with pytest.raises(ValueError) as info:
            with open_users(db_path) as db:
                raise error
        assert info.value is error
        assert db.closed
        Database.open(db_path).close()

    def test_exit_returns_false(self, db):
        assert db.__exit__(KeyError, KeyError("x"), None) is False
        assert db.closed


class TestCloseUnderLoad:
    ROWS = 20_000

    def test_close_during_long_reads_on_another_thread(self, db_path):
        """Reads that run with the interpreter lock released go on until the
        close: each one either finishes whole or is refused; after the close
        the file reopens at once."""
        db = open_users(db_path)
        db.insert_many("users", [{"id": i, "name": f"n{i:06}"} for i in range(self.ROWS)])
        ordered = db.collection("users").where("name", "x").or_where(
            db.collection("users").gte_where("id", 0)).order_by("name", desc=True)
        started = threading.Event()
        results = []

        def read():
            while True:
                try:
                    results.append(len(ordered.all()))
                except RuntimeError as e:
                    results.append(str(e))
                    return
                finally:
                    started.set()  # the next read is (most likely) the one in flight

        reader = threading.Thread(target=read)
        reader.start()
        started.wait()
        db.close()
        again = Database.open(db_path)
        reader.join()
        assert results[-1] == CLOSED
        assert all(n == self.ROWS for n in results[:-1])
        assert len(again.collection("users").all()) == self.ROWS
        again.close()


class TestAsync:
    def test_close_closed_and_async_with(self, db_path):
        async def main():
            async with await AsyncDatabase.open(db_path) as adb:
                assert isinstance(adb, AsyncDatabase)
                await adb.register_collection("users", USERS_FIELDS, "id")
                await adb.insert("users", {"id": 1, "name": "a"})
                assert adb.closed is False
            assert adb.closed is True
            with pytest.raises(RuntimeError, match=CLOSED):
                adb.get("users", 1)
            with pytest.raises(RuntimeError, match=CLOSED):
                adb.collection_names()
            again = await AsyncDatabase.open(db_path)
            assert (await again.get("users", 1))["name"] == "a"
            closing = again.close()
            assert isinstance(closing, asyncio.Future)
            assert await closing is None
            assert await again.close() is None
            assert again.closed

        asyncio.run(main())

    def test_async_with_closes_when_the_body_raises(self, db_path):
        async def main():
            with pytest.raises(KeyError):
                async with await AsyncDatabase.open(db_path) as adb:
                    raise KeyError("body")
            assert adb.closed
            await (await AsyncDatabase.open(db_path)).close()

        asyncio.run(main())

    def test_close_rolls_back_an_async_transaction(self, db_path):
        async def main():
            adb = await AsyncDatabase.open(db_path)
            await adb.register_collection("users", USERS_FIELDS, "id")
            await adb.insert("users", {"id": 1, "name": "kept"})
            txn = adb.transaction()
            await txn.__aenter__()
            await adb.insert("users", {"id": 2, "name": "staged"})
            await adb.close()
            # The rollback happened at the close; leaving by an exception
            # has nothing left to do.
            assert await txn.__aexit__(KeyError, KeyError("x"), None) is False

        asyncio.run(main())
        assert names(db_path) == ["kept"]
