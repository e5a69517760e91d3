"""Engine work runs without the interpreter lock: other Python threads go on
while one thread waits for a long query or a sync to disk, and no pair of
threads can deadlock on the interpreter lock and the engine lock."""
import threading
import time

import pytest

from quillstore import Database

from conftest import USERS_FIELDS

BLOCKED = (
    "operation blocked: a transaction is open on this database handle; "
    "finish or roll back the transaction first"
)
ROWS = 200_000


@pytest.fixture(scope="module")
def big():
    """An in-memory database whose full ordered scan takes tens of milliseconds."""
    db = Database.open_in_memory()
    db.register_collection("users", USERS_FIELDS, "id")
    with db.transaction():
        for i in range(ROWS):
            db.insert("users", {"id": i, "name": f"user {i:06d}", "age": i % 97})
    return db


def run_threads(*targets):
    errors = []

    def guarded(fn):
        def run():
            try:
                fn()
            except BaseException as e:  # noqa: BLE001 - reported by the test
                errors.append(e)

        return run

    threads = [threading.Thread(target=guarded(fn)) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def counter_spread_during_query(db):
    """Runs the long query while another thread counts in Python; returns the
    time between the counter's first and last stamps inside the call, and
    the call's duration."""
    started = threading.Event()
    stop = threading.Event()
    stamps = []

    def count():
        started.set()
        n = 0
        while not stop.is_set():
            n += 1
            if n % 200 == 0:
                stamps.append(time.perf_counter())

    counter = threading.Thread(target=count)
    counter.start()
    started.wait()
    try:
        query = db.collection("users").gte_where("age", 0).order_by("name", desc=True).limit(5)
        begin = time.perf_counter()
        rows = query.all()
        end = time.perf_counter()
    finally:
        stop.set()
        counter.join()
    assert [row["id"] for row in rows] == [ROWS - 1, ROWS - 2, ROWS - 3, ROWS - 4, ROWS - 5]
    inside = [t for t in stamps if begin < t < end]
    return (inside[-1] - inside[0] if inside else 0.0), end - begin


def test_other_threads_run_during_a_long_query(big):
    """A thread counting in Python makes progress all through another
    thread's query. The query orders every row but returns five, so nearly
    all of its time is engine work; were the interpreter lock held for it,
    the counting thread could not run through it."""
    # Held, the lock lets the counter run at most one switch interval (5 ms)
    # inside the call; released, its progress spreads over the whole call.
    # A loaded machine can keep the counter's thread off a core for a large
    # part of one call, so up to five calls are made; with the lock held,
    # none of them could pass.
    results = []
    for _ in range(5):
        spread, duration = counter_spread_during_query(big)
        results.append((spread, duration))
        if spread > duration / 2:
            break
    spread, duration = results[-1]
    assert spread > duration / 2, results


@pytest.mark.parametrize("on_file", [False, True])
def test_plain_writes_never_join_another_threads_transaction(tmp_path, on_file):
    """One thread opens transactions and rolls them back while another
    writes outside any transaction. A plain write that waited for the engine
    lock while a transaction began must be refused, not staged into that
    transaction (and rolled back with it)."""
    db = Database.open(str(tmp_path / "t.qdb")) if on_file else Database.open_in_memory()
    db.register_collection("users", USERS_FIELDS, "id")
    rounds = 40 if on_file else 300

    def transactions():
        for r in range(rounds):
            try:
                with db.transaction():
                    db.insert("users", {"id": 1_000_000 + r, "name": "rolled back"})
                    raise KeyError
            except KeyError:
                pass
            except RuntimeError as e:
                assert str(e) == BLOCKED

    def plain_writes():
        for i in range(rounds):
            while True:
                try:
                    db.insert("users", {"id": i, "name": "kept"})
                    break
                except RuntimeError as e:
                    assert str(e) == BLOCKED

    run_threads(transactions, plain_writes)
    assert [db.get("users", i) is not None for i in range(rounds)] == [True] * rounds
    assert all(db.get("users", 1_000_000 + r) is None for r in range(rounds))


def test_readers_writers_and_transactions_all_finish(tmp_path):
    """Threads mixing durable writes, reads, queries, checkpoints and
    transactions on one handle all finish, and every committed write is
    there."""
    db = Database.open(str(tmp_path / "mix.qdb"))
    db.register_collection("users", USERS_FIELDS, "id")
    users = db.collection("users")

    def retry(fn):
        while True:
            try:
                return fn()
            except RuntimeError as e:
                assert str(e) == BLOCKED

    def writer(base):
        def run():
            for i in range(30):
                retry(lambda: db.insert("users", {"id": base + i, "name": "w"}))
        return run

    def reader():
        for i in range(300):
            row = retry(lambda: db.get("users", i % 30))
            assert row is None or row["name"] == "w"
            retry(lambda: users.gte_where("id", 0).limit(5).all())

    def transactor():
        for t in range(15):
            def body():
                with db.transaction():
                    db.insert("users", {"id": 500 + t, "name": "t"})
                    db.insert("users", {"id": 600 + t, "name": "t"})
            retry(body)
            if t % 5 == 0:
                retry(db.checkpoint)

    run_threads(writer(0), writer(100), reader, reader, transactor)
    ids = {row["id"] for row in users.all()}
    expected = set(range(30)) | set(range(100, 130)) | set(range(500, 515)) | set(range(600, 615))
    assert ids == expected


def test_reads_during_durable_writes_see_each_write_whole_and_in_order(tmp_path):
    """Reads of the in-memory state may run while a durable write waits for
    its sync. They must still see the writes in commit order (a row once
    seen stays, and every earlier row is there too), and a look at the file
    beside them sees it only between writes."""
    db = Database.open(str(tmp_path / "order.qdb"))
    by_name = '[{"name": "by_name", "path": ["name"], "kind": "unique"}]'
    db.register_collection("users", USERS_FIELDS, "id", by_name)
    users = db.collection("users")
    writes = 60
    done = threading.Event()

    def writer():
        try:
            for i in range(writes):
                db.insert("users", {"id": i, "name": f"n{i}", "age": i})
        finally:
            done.set()

    def reader():
        seen = 0  # rows 0 .. seen-1 have been seen
        while seen < writes:
            finished = done.is_set()
            row = db.get("users", seen)
            if row is None:
                assert not finished, f"row {seen} missing after the last write"
                continue
            assert row == {"id": seen, "name": f"n{seen}", "age": seen}
            assert users.where("name", f"n{seen}").all() == [row]
            assert all(db.get("users", j) is not None for j in range(seen))
            seen += 1

    def file_looker():
        sizes = []
        while not done.is_set():
            sizes.append(db.storage_info()["file_bytes"])
        assert sizes == sorted(sizes)

    run_threads(writer, reader, file_looker)
    assert db.verify()["problems"] == []
    db.close()
    reopened = Database.open(str(tmp_path / "order.qdb"))
    assert [reopened.get("users", i)["name"] for i in range(writes)] == [f"n{i}" for i in range(writes)]
