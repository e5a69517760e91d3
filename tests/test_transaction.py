"""The transaction context manager and the gate that guards an open transaction."""
import gc
import os
import threading

import pytest

from quillstore import Database, QuillStoreTransactionError

from conftest import USERS_FIELDS

BLOCKED = (
    "operation blocked: a transaction is open on this database handle; "
    "finish or roll back the transaction first"
)


def capture(fn):
    """fn's result, or the exception it raised."""
    try:
        return fn()
    except BaseException as e:  # noqa: BLE001 - handed back to the test
        return e


def in_thread(fn):
    """Runs fn on another thread; returns its result or the exception it raised."""
    out = {}

    def run():
        out["value"] = capture(fn)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out["value"]


def assert_blocked(result):
    assert isinstance(result, RuntimeError) and str(result) == BLOCKED, result


class TestContextManager:
    def test_commit_binds_none_and_lasts(self, db_path):
        db = Database.open(db_path)
        db.register_collection("users", USERS_FIELDS, "id")
        with db.transaction() as bound:
            assert bound is None
            db.insert("users", {"id": 1, "name": "a"})
            db.insert("users", {"id": 2, "name": "b"})
            db.delete("users", 2)
            assert db.get("users", 1)["name"] == "a"
        del db
        again = Database.open(db_path)
        assert again.get("users", 1)["name"] == "a"
        assert again.get("users", 2) is None

    def test_writes_are_invisible_to_readers_until_commit(self, db_path):
        db = Database.open(db_path)
        db.register_collection("users", USERS_FIELDS, "id")
        reader = Database.open(db_path, read_only=True)
        with db.transaction():
            db.insert("users", {"id": 1, "name": "a"})
            assert reader.get("users", 1) is None
        assert reader.get("users", 1)["name"] == "a"

    def test_exception_rolls_back_and_propagates(self, db):
        db.insert("users", {"id": 1, "name": "kept"})
        with pytest.raises(KeyError):
            with db.transaction():
                db.insert("users", {"id": 1, "name": "changed"})
                db.insert("users", {"id": 2, "name": "new"})
                raise KeyError("boom")
        assert db.get("users", 1)["name"] == "kept"
        assert db.get("users", 2) is None
        with db.transaction():  # the handle is idle again
            db.insert("users", {"id": 3, "name": "c"})
        assert db.get("users", 3)["name"] == "c"

    def test_maintenance_is_refused_inside_a_transaction(self, db_path, tmp_path):
        """Checkpoints and compactions work on committed data only: inside a
        transaction they fail, and the rollback still undoes the staged rows."""
        db = Database.open(db_path)
        db.register_collection("users", USERS_FIELDS, "id")
        copy = str(tmp_path / "copy.qdb")
        txn = db.transaction()
        txn.__enter__()
        db.insert("users", {"id": 1, "name": "staged"})
        for call in (db.checkpoint, db.compact, lambda: db.compact_to(copy)):
            with pytest.raises(QuillStoreTransactionError) as info:
                call()
            assert info.value.details == {"variant": "nested_transaction"}
        txn.__exit__(KeyError, KeyError(), None)
        assert db.get("users", 1) is None
        assert not os.path.exists(copy)
        del db, txn
        assert Database.open(db_path).get("users", 1) is None

    def test_exit_without_open_transaction(self, db):
        txn = db.transaction()
        assert txn.__exit__(ValueError, ValueError("x"), None) is False
        with pytest.raises(QuillStoreTransactionError) as info:
            txn.__exit__(None, None, None)
        assert str(info.value) == "transaction error: no active transaction"
        assert info.value.details == {"variant": "no_active_transaction"}
        with pytest.raises(QuillStoreTransactionError):
            txn.__exit__()


class TestNested:
    def test_nested_enter_fails_and_keeps_the_outer_transaction(self, db):
        outer = db.transaction()
        outer.__enter__()
        db.insert("users", {"id": 1, "name": "a"})
        with pytest.raises(QuillStoreTransactionError) as info:
            with db.transaction():
                pass
        assert info.value.code == "transaction"
        assert info.value.details == {"variant": "nested_transaction"}
        with pytest.raises(QuillStoreTransactionError):
            outer.__enter__()
        # The failed begins left the gate as it was: still the owner's alone.
        assert_blocked(in_thread(lambda: db.get("users", 1)))
        assert_blocked(in_thread(lambda: db.insert("users", {"id": 2, "name": "b"})))
        assert outer.__exit__(None, None, None) is False
        assert db.get("users", 1)["name"] == "a"
        assert in_thread(lambda: db.get("users", 1))["name"] == "a"


class TestOtherThreads:
    @pytest.mark.parametrize(
        "call",
        [
            lambda db: db.get("users", 1),
            lambda db: db.insert("users", {"id": 9, "name": "x"}),
            lambda db: db.delete("users", 1),
            lambda db: db.collection_names(),
            lambda db: db.path(),
            lambda db: db.recovery_info,
            lambda db: db.snapshot_bytes(),
            lambda db: db.checkpoint(),
            lambda db: db.transaction().__exit__(None, None, None),
        ],
    )
    def test_other_threads_are_blocked_while_a_transaction_is_open(self, db, call):
        with db.transaction():
            db.insert("users", {"id": 1, "name": "a"})
            assert_blocked(in_thread(lambda: call(db)))
            assert db.get("users", 1)["name"] == "a"
        assert in_thread(lambda: db.get("users", 1))["name"] == "a"

    def test_enter_from_another_thread_leaves_the_transaction_alone(self, db):
        """A second thread's __enter__ is refused before it touches the gate,
        so the open transaction stays the first thread's alone."""
        with db.transaction():
            db.insert("users", {"id": 1, "name": "a"})
            assert_blocked(in_thread(lambda: db.transaction().__enter__()))
            # Still blocked for everyone else, and still open for the owner.
            assert_blocked(in_thread(lambda: db.get("users", 1)))
            assert_blocked(in_thread(lambda: db.insert("users", {"id": 2, "name": "x"})))
            db.insert("users", {"id": 3, "name": "c"})
        assert db.get("users", 2) is None
        assert db.get("users", 3)["name"] == "c"

    def test_exit_from_another_thread_is_refused(self, db):
        txn = db.transaction()
        txn.__enter__()
        db.insert("users", {"id": 1, "name": "a"})
        assert_blocked(in_thread(lambda: txn.__exit__(None, None, None)))
        assert db.get("users", 1)["name"] == "a"
        txn.__exit__(None, None, None)
        assert in_thread(lambda: db.get("users", 1))["name"] == "a"


class TestAbandoned:
    def test_dropping_an_entered_transaction_rolls_it_back(self, db):
        txn = db.transaction()
        txn.__enter__()
        db.insert("users", {"id": 1, "name": "a"})
        del txn
        gc.collect()
        assert db.get("users", 1) is None
        # The handle is idle: other threads work, a new transaction begins.
        assert in_thread(lambda: db.insert("users", {"id": 2, "name": "b"})) is None
        with db.transaction():
            db.insert("users", {"id": 3, "name": "c"})
        assert db.get("users", 3)["name"] == "c"

    def test_transaction_left_open_by_a_finished_thread(self, db):
        txn = db.transaction()

        def work():
            txn.__enter__()
            db.insert("users", {"id": 1, "name": "a"})

        assert in_thread(work) is None
        assert_blocked(capture(lambda: db.get("users", 1)))
        del txn
        assert db.get("users", 1) is None

    def test_threads_started_after_the_owner_ended_are_not_the_owner(self, db):
        """A new thread may reuse the system identity of the finished owner
        thread; it is still another thread and may neither see nor end the
        staged writes."""
        txn = db.transaction()

        def work():
            txn.__enter__()
            db.insert("users", {"id": 1, "name": "staged"})

        assert in_thread(work) is None
        for _ in range(4):
            assert_blocked(in_thread(lambda: db.get("users", 1)))
            assert_blocked(in_thread(lambda: db.transaction().__exit__(None, None, None)))
        del txn
        assert db.get("users", 1) is None

    def test_transaction_keeps_its_database_alive(self, db_path):
        db = Database.open(db_path)
        db.register_collection("users", USERS_FIELDS, "id")
        txn = db.transaction()
        del db
        txn.__enter__()
        txn.__exit__(None, None, None)
        del txn
        # The last reference went with the transaction: the file is free again.
        Database.open(db_path)


def test_threads_taking_turns_with_transactions(db):
    """Threads retry while another holds a transaction; every committed
    transaction lands whole and nothing else does."""
    import sys

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads often, also inside with-blocks
    errors = []

    def worker(t):
        done = 0
        while done < 30:
            try:
                with db.transaction():
                    for k in range(3):
                        db.insert("users", {"id": t * 1000 + done * 10 + k, "name": f"{t}"})
                    if done % 5 == 4:
                        raise KeyError("rolled back")
            except KeyError:
                done += 1
            except RuntimeError as e:
                if str(e) != BLOCKED:
                    errors.append(e)
            else:
                done += 1

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
    try:
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(old_interval)
    assert errors == []
    for t in range(4):
        for done in range(30):
            present = [db.get("users", t * 1000 + done * 10 + k) is not None for k in range(3)]
            assert present == [done % 5 != 4] * 3, (t, done, present)
