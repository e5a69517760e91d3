"""The asyncio classes: where each call's work runs, how its outcome arrives,
cancellation, closed loops, interpreter exit, and the asynchronous
transaction."""
import asyncio
import inspect
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import quillstore
from quillstore import (
    AsyncCollection,
    AsyncDatabase,
    AsyncQuery,
    AsyncTransaction,
    Collection,
    Database,
    Query,
    QuillStoreSchemaError,
    QuillStoreTransactionError,
    Transaction,
)

from conftest import USERS_FIELDS

BLOCKED = (
    "operation blocked: a transaction is open on this database handle; "
    "finish or roll back the transaction first"
)


def run(coro):
    return asyncio.run(coro)


async def new_db():
    adb = await AsyncDatabase.open_in_memory()
    await adb.register_collection("users", USERS_FIELDS, "id")
    return adb


async def fill(adb, count):
    """`count` rows in one transaction (quick: nothing syncs in memory)."""
    async with adb.transaction():
        for i in range(count):
            await adb.insert("users", {"id": i, "name": f"user {i:06d}", "age": i % 97})


async def awaited(awaitable):
    return await awaitable


async def awaited_call(fn, *args):
    return await fn(*args)


def long_query(adb):
    """A query whose ordered scan of a large collection takes a while."""
    return adb.collection("users").gte_where("age", 0).order_by("name", desc=True)


class TestSurface:
    def test_exports_in_order(self):
        names = [n for n in quillstore.__all__ if n[0].isupper() and not n.startswith("QuillStore")]
        assert names == [
            "Database", "Transaction", "AsyncDatabase", "AsyncTransaction",
            "Collection", "Query", "AsyncCollection", "AsyncQuery",
        ]

    @pytest.mark.parametrize(
        "sync_cls, async_cls",
        [(Database, AsyncDatabase), (Collection, AsyncCollection), (Query, AsyncQuery)],
    )
    def test_methods_mirror_the_synchronous_class(self, sync_cls, async_cls):
        def methods(cls):
            return {
                name: (inspect.signature(getattr(cls, name)).__str__(), getattr(cls, name).__doc__)
                for name in dir(cls)
                if not name.startswith("_") and callable(getattr(cls, name))
            }

        assert methods(async_cls) == methods(sync_cls)
        assert not hasattr(AsyncDatabase, "recovery_info")

    def test_transaction_signatures_and_docstrings(self):
        assert inspect.signature(AsyncTransaction.__aenter__) == inspect.signature(
            Transaction.__enter__)
        assert inspect.signature(AsyncTransaction.__aexit__) == inspect.signature(
            Transaction.__exit__)
        assert AsyncTransaction.__aenter__.__text_signature__ == "($self)"
        assert (
            AsyncTransaction.__aexit__.__text_signature__
            == "($self, exc_type=None, _exc_value=None, _traceback=None)"
        )
        assert AsyncTransaction.__doc__ == "Async context manager for ``AsyncDatabase.transaction()``."
        assert AsyncCollection.__doc__ == "" and AsyncQuery.__doc__ == ""
        assert "asyncio" in AsyncDatabase.__doc__.lower() and "thread pool" in AsyncDatabase.__doc__
        assert "\n" not in AsyncDatabase.__doc__
        with pytest.raises(TypeError, match="cannot create 'builtins.AsyncDatabase' instances"):
            AsyncDatabase()


class TestCalls:
    def test_results_come_back_converted(self, tmp_path):
        async def main():
            adb = await new_db()
            assert await adb.insert("users", {"id": 1, "name": "a", "age": 3}) is None
            assert await adb.get("users", 1) == {"age": 3, "id": 1, "name": "a"}
            assert await adb.get("users", 2) is None
            assert await adb.collection_names() == ["users"]
            assert await adb.path() == ":memory:"
            users = adb.collection("users")
            assert isinstance(users, AsyncCollection)
            query = users.gte_where("id", 0).order_by("id", desc=True).limit(5)
            assert isinstance(query, AsyncQuery)
            assert await query.all(fields=["name"]) == [{"name": "a"}]
            assert (await query.explain()).startswith("Plan:")
            assert await users.all() == [{"age": 3, "id": 1, "name": "a"}]
            plan = await adb.plan_schema_version("users", USERS_FIELDS)
            assert plan == {"change": "safe", "steps": []}
            image = await adb.snapshot_bytes()
            copy = await AsyncDatabase.open_snapshot_bytes(image)
            assert isinstance(copy, AsyncDatabase)
            assert await copy.get("users", 1) == {"age": 3, "id": 1, "name": "a"}
            assert await adb.delete("users", 1) is None
            assert await adb.get("users", 1) is None

            path = str(tmp_path / "f.qdb")
            fdb = await AsyncDatabase.open(path)
            await fdb.register_collection("users", USERS_FIELDS, "id")
            await fdb.insert("users", {"id": 7, "name": "on file"})
            await fdb.checkpoint()
            await fdb.export_snapshot(str(tmp_path / "f.snap"))
            snap = await AsyncDatabase.open_snapshot(str(tmp_path / "f.snap"))
            assert await snap.get("users", 7) == {"age": None, "id": 7, "name": "on file"}
            del fdb
            await AsyncDatabase.restore_snapshot(str(tmp_path / "f.snap"), str(tmp_path / "r.qdb"))
            assert Database.open(str(tmp_path / "r.qdb")).get("users", 7)["name"] == "on file"

        run(main())

    def test_outside_a_running_loop_raises_at_the_call(self):
        adb = run(new_db())
        with pytest.raises(RuntimeError, match="no running event loop"):
            adb.get("users", 1)
        with pytest.raises(RuntimeError, match="no running event loop"):
            AsyncDatabase.open_in_memory()

    def test_errors_at_the_call_and_on_await(self):
        async def main():
            adb = await new_db()
            # Argument conversion and schema resolution fail before any awaitable exists.
            with pytest.raises(TypeError):
                adb.get("users", "not an int")
            with pytest.raises(QuillStoreSchemaError, match="unknown collection name"):
                adb.get("nobody", 1)
            with pytest.raises(QuillStoreSchemaError, match="unknown collection name"):
                adb.collection("nobody")
            with pytest.raises(TypeError):
                adb.insert("users", [1])
            with pytest.raises(ValueError, match="recovery must be"):
                AsyncDatabase.open("x.qdb", recovery="Strict")
            with pytest.raises(ValueError, match="unknown field path"):
                adb.collection("users").where("nope", 1)
            # The engine's own failures arrive through the awaitable.
            pending = adb.register_collection("users", USERS_FIELDS, "id")
            assert isinstance(pending, asyncio.Future)
            with pytest.raises(QuillStoreSchemaError) as err:
                await pending
            assert err.value.code == "schema"
            with pytest.raises(QuillStoreTransactionError):
                await adb.transaction().__aexit__(None, None, None)
            with pytest.raises(ValueError, match="only supported for file-backed"):
                adb.compact()

        run(main())

    def test_snapshot_bytes_in_any_bytes_form(self):
        async def main():
            adb = await new_db()
            await adb.insert("users", {"id": 1, "name": "a"})
            image = await adb.snapshot_bytes()
            for form in (bytearray(image), list(image)):
                copy = await AsyncDatabase.open_snapshot_bytes(form)
                assert (await copy.get("users", 1))["name"] == "a"
            with pytest.raises(TypeError):
                Database.open_snapshot_bytes(bytearray(image))
            with pytest.raises((TypeError, ValueError, OverflowError)):
                AsyncDatabase.open_snapshot_bytes([1, 256])

        run(main())

    def test_result_is_set_in_the_callers_context(self):
        import contextvars

        seen = contextvars.ContextVar("seen")

        async def main():
            adb = await new_db()
            seen.set("caller")
            future = adb.get("users", 1)
            observed = []
            future.add_done_callback(lambda f: observed.append(seen.get("missing")))
            await future
            await asyncio.sleep(0)
            return observed

        assert run(main()) == ["caller"]


class TestConcurrency:
    def test_engine_work_runs_without_the_interpreter_lock(self):
        """A ticking coroutine keeps ticking while a long query runs on a
        worker. The query orders every row but returns five, so nearly all
        of its time is engine work; were the interpreter lock held for it,
        the loop could tick only before the work started and after it ended."""
        async def main():
            adb = await new_db()
            await fill(adb, 60_000)
            counts = []
            # On a loaded machine one run can finish inside a single time
            # slice of the worker while the loop's thread waits for a core,
            # so up to five runs are made; with the lock held for the work,
            # none of them could tick more than a handful of times.
            for _ in range(5):
                ticks = 0
                query = long_query(adb).limit(5).all()
                while not query.done():
                    ticks += 1
                    await asyncio.sleep(0)
                assert [row["id"] for row in await query] == [59_999, 59_998, 59_997, 59_996, 59_995]
                counts.append(ticks)
                if ticks > 100:
                    break
            return counts

        counts = run(main())
        assert counts[-1] > 100, counts

    def test_shared_reads_and_a_waiting_writer(self):
        """Two long reads and an insert started between them all complete;
        each read sees the collection either before or after the insert,
        never a mix."""
        async def main():
            adb = await new_db()
            await fill(adb, 30_000)
            first = long_query(adb).all()
            insert = adb.insert("users", {"id": 99_999, "name": "late", "age": 1})
            second = long_query(adb).all()
            a, none, b = await asyncio.gather(first, insert, second)
            assert none is None
            for rows in (a, b):
                assert len(rows) in (30_000, 30_001)
                assert len(rows) == 30_000 or any(r["id"] == 99_999 for r in rows)
            assert (await adb.get("users", 99_999))["name"] == "late"

        run(main())

    def test_many_tasks_at_once(self):
        async def main():
            adb = await new_db()
            await asyncio.gather(*(adb.insert("users", {"id": i, "name": str(i)}) for i in range(200)))
            rows = await asyncio.gather(*(adb.get("users", i) for i in range(200)))
            assert [r["name"] for r in rows] == [str(i) for i in range(200)]

        run(main())


class TestTransaction:
    def test_commit_and_rollback(self):
        async def main():
            adb = await new_db()
            async with adb.transaction() as bound:
                assert bound is None
                await adb.insert("users", {"id": 1, "name": "kept"})
            with pytest.raises(KeyError):
                async with adb.transaction():
                    await adb.insert("users", {"id": 2, "name": "dropped"})
                    raise KeyError
            assert (await adb.get("users", 1))["name"] == "kept"
            assert await adb.get("users", 2) is None

        run(main())

    def test_other_tasks_join_the_open_transaction(self):
        """An insert awaited from a second task inside the block is part of
        the transaction and is rolled back with it."""
        async def main():
            adb = await new_db()
            with pytest.raises(KeyError):
                async with adb.transaction():
                    await asyncio.create_task(awaited(adb.insert("users", {"id": 5, "name": "other task"})))
                    assert (await adb.get("users", 5))["name"] == "other task"
                    raise KeyError
            assert await adb.get("users", 5) is None

        run(main())

    def test_aexit_with_an_exception_rolls_back_and_resolves_to_false(self):
        async def main():
            adb = await new_db()
            txn = adb.transaction()
            await txn.__aenter__()
            await adb.insert("users", {"id": 1, "name": "x"})
            assert await txn.__aexit__(ValueError, ValueError("x"), None) is False
            assert await adb.get("users", 1) is None
            # The handle is idle again: a new transaction commits.
            async with adb.transaction():
                await adb.insert("users", {"id": 2, "name": "y"})
            assert (await adb.get("users", 2))["name"] == "y"

        run(main())

    def test_a_failed_nested_begin_leaves_the_open_transaction_as_it_was(self):
        async def main():
            adb = await new_db()
            async with adb.transaction():
                with pytest.raises(QuillStoreTransactionError) as err:
                    async with adb.transaction():
                        pass
                assert err.value.details == {"variant": "nested_transaction"}
                # Still open, still asynchronous: another task's write joins it.
                await asyncio.create_task(awaited(adb.insert("users", {"id": 1, "name": "joined"})))
            assert (await adb.get("users", 1))["name"] == "joined"

        run(main())


def loop_errors(loop):
    """Collects what the loop's exception handler is given."""
    seen = []
    loop.set_exception_handler(lambda _loop, context: seen.append(context))
    return seen


class TestCancellation:
    def test_cancelled_call_still_runs_and_its_outcome_is_dropped(self):
        async def main():
            adb = await new_db()
            seen = loop_errors(asyncio.get_running_loop())
            pending = adb.insert("users", {"id": 1, "name": "still written"})
            pending.cancel()
            failing = adb.register_collection("users", USERS_FIELDS, "id")  # would raise
            failing.cancel()
            # The cancelled insert still lands (workers run in any order, so wait for it).
            for _ in range(1000):
                row = await adb.get("users", 1)
                if row is not None:
                    break
                await asyncio.sleep(0.002)
            assert row == {"age": None, "id": 1, "name": "still written"}
            with pytest.raises(asyncio.CancelledError):
                await pending
            await asyncio.sleep(0.05)
            return seen

        assert run(main()) == []

    def test_cancelled_enter_rolls_its_transaction_back(self):
        """Python calls __aexit__ only for a context it entered: a begin
        whose awaitable was cancelled must not leave a transaction open."""
        async def main():
            adb = await new_db()
            txn = adb.transaction()
            entering = txn.__aenter__()
            entering.cancel()
            # Whichever way the race goes, the handle ends up idle: a new
            # transaction begins and commits, and nothing stays staged.
            for _ in range(200):
                try:
                    async with adb.transaction():
                        await adb.insert("users", {"id": 1, "name": "after"})
                    break
                except (QuillStoreTransactionError, RuntimeError) as e:
                    assert isinstance(e, QuillStoreTransactionError) or str(e) == BLOCKED
                    await asyncio.sleep(0.005)
            else:
                pytest.fail("the cancelled begin left its transaction open")
            assert (await adb.get("users", 1))["name"] == "after"

        run(main())

    def test_cancelled_enter_while_the_begin_waits(self):
        """The begin waits behind a long query; the cancellation arrives
        before the begin ran, so the worker finds the future cancelled."""
        async def main():
            adb = await new_db()
            await fill(adb, 30_000)
            query = long_query(adb).all()
            entering = adb.transaction().__aenter__()
            await asyncio.sleep(0)
            entering.cancel()
            assert len(await query) == 30_000
            for _ in range(200):
                try:
                    async with adb.transaction():
                        pass
                    return
                except (QuillStoreTransactionError, RuntimeError) as e:
                    assert isinstance(e, QuillStoreTransactionError) or str(e) == BLOCKED
                    await asyncio.sleep(0.005)
            pytest.fail("the cancelled begin left its transaction open")

        run(main())


class TestClosedLoopAndExit:
    def test_outcome_for_a_closed_loop_is_dropped(self):
        """Work still running when its loop closes completes; its outcome
        goes nowhere and nothing is raised on the worker thread."""
        hook_calls = []
        old_hook = threading.excepthook
        threading.excepthook = lambda args: hook_calls.append(args)
        try:
            loop = asyncio.new_event_loop()
            adb = loop.run_until_complete(new_db())
            loop.run_until_complete(fill(adb, 30_000))

            async def start():
                return long_query(adb).all(), adb.insert("users", {"id": 99_999, "name": "x"})

            query, insert = loop.run_until_complete(start())
            loop.close()
            # A synchronous view is not available on an async handle, so wait
            # through a fresh loop: its call queues behind the dropped ones.
            assert asyncio.run(awaited_call(adb.get, "users", 99_999)) == {
                "age": None, "id": 99_999, "name": "x"}
            assert not query.done() and not insert.done()
        finally:
            threading.excepthook = old_hook
        assert hook_calls == []

    def run_script(self, tmp_path, body):
        script = tmp_path / "script.py"
        script.write_text(textwrap.dedent(body))
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        return subprocess.run(
            [sys.executable, str(script), str(tmp_path / "exit.qdb")],
            capture_output=True, text=True, timeout=120, env=env,
        )

    def test_interpreter_exit_with_work_in_flight(self, tmp_path):
        """The program leaves while durable writes are queued and running:
        the interpreter exits cleanly and every queued write reached the file."""
        done = self.run_script(tmp_path, """
            import asyncio, sys
            from quillstore import AsyncDatabase
            FIELDS = '[{"path": ["id"], "type": "int64"}, {"path": ["name"], "type": "string"}]'

            async def main():
                adb = await AsyncDatabase.open(sys.argv[1])
                await adb.register_collection("users", FIELDS, "id")
                for i in range(200):
                    adb.insert("users", {"id": i, "name": "x"})  # never awaited
                print("leaving", flush=True)

            loop = asyncio.new_event_loop()
            loop.run_until_complete(main())
            loop.close()
            sys.exit(0)
        """)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "leaving\n"
        assert done.stderr == ""
        db = Database.open(str(tmp_path / "exit.qdb"))
        assert [db.get("users", i) is not None for i in range(200)] == [True] * 200

    def test_calls_after_the_pool_shut_down_fail_on_await(self, tmp_path):
        """At exit hooks that run after the pool has shut down, a call still
        gets its awaitable, which raises the join-failure RuntimeError."""
        done = self.run_script(tmp_path, """
            import asyncio, atexit
            from quillstore import AsyncDatabase

            async def main():
                adb = await AsyncDatabase.open_in_memory()
                return adb

            adb = asyncio.run(main())

            def late():
                async def call():
                    try:
                        await adb.collection_names()
                    except RuntimeError as e:
                        print("late:", e)
                asyncio.run(call())

            atexit.register(late)
        """)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith("late: joining the blocking task failed: ")
        assert done.stderr == ""
