"""Awaited reads and durable writes through AsyncDatabase, side by side with
the thread-hop floor and sqlite3 behind asyncio.to_thread.

For each concurrency (1, 8 and 64 tasks sharing the work) it times:

  hop      an awaited no-op through loop.run_in_executor(None, ...): the cost
           of any thread hop, the floor for an awaited call
  quill    AsyncDatabase.get / AsyncDatabase.insert
  sqlite   asyncio.to_thread around the same read / durable insert in sqlite3
           (WAL, synchronous=FULL for the writes)
  sync     the synchronous Database method in a plain loop (one task only)

Rounds are interleaved (every variant once per round, in turn) and the
median of the rounds is reported, in microseconds per call.

    PYTHONPATH=build/<dir>/binding python3 bench/bench_async.py [--rounds 5]
"""
import argparse
import asyncio
import json
import os
import sqlite3
import statistics
import tempfile
import time

from quillstore import AsyncDatabase, Database

FIELDS = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["score"], "type": "float64"},
])
ROWS = 10_000


def row(i):
    return {"id": i, "name": f"user {i}", "score": i * 0.5}


def noop():
    return None


async def split(total, tasks, one_call):
    """`total` awaited calls, spread over `tasks` concurrent tasks."""
    per_task = total // tasks

    async def worker(base):
        for k in range(per_task):
            await one_call(base + k)

    await asyncio.gather(*(worker(t * per_task) for t in range(tasks)))
    return per_task * tasks


def timed_async(total, tasks, one_call):
    async def main():
        start = time.perf_counter()
        calls = await split(total, tasks, one_call)
        return (time.perf_counter() - start) / calls * 1e6

    return asyncio.run(main())


def timed_sync(total, one_call):
    start = time.perf_counter()
    for k in range(total):
        one_call(k)
    return (time.perf_counter() - start) / total * 1e6


class Fixture:
    def __init__(self, workdir):
        self.workdir = workdir
        self.counter = 0
        # Reads: an in-memory database and an in-memory sqlite3, both filled.
        self.read_db = Database.open_in_memory()
        self.read_db.register_collection("users", FIELDS, "id")
        with self.read_db.transaction():
            for i in range(ROWS):
                self.read_db.insert("users", row(i))
        self.read_adb = asyncio.run(self._async_copy())
        self.read_sql = sqlite3.connect(":memory:", check_same_thread=False)
        self.read_sql.execute("create table users (id integer primary key, name text, score real)")
        self.read_sql.executemany(
            "insert into users values (?, ?, ?)",
            [(i, f"user {i}", i * 0.5) for i in range(ROWS)])
        self.read_sql.commit()

    async def _async_copy(self):
        return await AsyncDatabase.open_snapshot_bytes(self.read_db.snapshot_bytes())

    def fresh_write_targets(self):
        """New files per round, so every round writes from the same start."""
        self.counter += 1
        base = os.path.join(self.workdir, f"w{self.counter}")
        sync_db = Database.open(base + "-sync.qdb")
        sync_db.register_collection("users", FIELDS, "id")

        async def open_async():
            adb = await AsyncDatabase.open(base + "-async.qdb")
            await adb.register_collection("users", FIELDS, "id")
            return adb

        adb = asyncio.run(open_async())
        sql = sqlite3.connect(base + ".sqlite", check_same_thread=False, isolation_level=None)
        sql.execute("pragma journal_mode=wal")
        sql.execute("pragma synchronous=full")
        sql.execute("create table users (id integer primary key, name text, score real)")
        return sync_db, adb, sql


def sqlite_get(conn, k):
    return conn.execute("select id, name, score from users where id = ?", (k,)).fetchone()


def sqlite_insert(conn, k):
    r = row(k)
    conn.execute("insert into users values (?, ?, ?)", (r["id"], r["name"], r["score"]))


def read_round(fx, results, total):
    loop_hop = lambda _k: asyncio.get_running_loop().run_in_executor(None, noop)  # noqa: E731
    for tasks in (1, 8, 64):
        results[("get", "hop", tasks)].append(timed_async(total, tasks, loop_hop))
        results[("get", "quill", tasks)].append(
            timed_async(total, tasks, lambda k: fx.read_adb.get("users", k % ROWS)))
        results[("get", "sqlite", tasks)].append(
            timed_async(total, tasks,
                        lambda k: asyncio.to_thread(sqlite_get, fx.read_sql, k % ROWS)))
    results[("get", "sync", 1)].append(
        timed_sync(total, lambda k: fx.read_db.get("users", k % ROWS)))


def write_round(fx, results, total):
    loop_hop = lambda _k: asyncio.get_running_loop().run_in_executor(None, noop)  # noqa: E731
    for tasks in (1, 8, 64):
        sync_db, adb, sql = fx.fresh_write_targets()
        results[("insert", "hop", tasks)].append(timed_async(total, tasks, loop_hop))
        results[("insert", "quill", tasks)].append(
            timed_async(total, tasks, lambda k: adb.insert("users", row(k))))
        results[("insert", "sqlite", tasks)].append(
            timed_async(total, tasks, lambda k: asyncio.to_thread(sqlite_insert, sql, k)))
        if tasks == 1:
            results[("insert", "sync", 1)].append(
                timed_sync(total, lambda k: sync_db.insert("users", row(k))))
        sql.close()


def report(results):
    print(f"{'operation':<8} {'tasks':>5} {'hop':>9} {'quill':>9} {'sqlite':>9} {'sync':>9}"
          f"   quill vs hop   quill vs sqlite   (us per call, median)")
    for op in ("get", "insert"):
        for tasks in (1, 8, 64):
            def med(variant):
                values = results.get((op, variant, tasks))
                return statistics.median(values) if values else None

            hop, quill, sql, sync = med("hop"), med("quill"), med("sqlite"), med("sync")
            sync_text = f"{sync:9.2f}" if sync is not None else f"{'':>9}"
            print(f"{op:<8} {tasks:>5} {hop:9.2f} {quill:9.2f} {sql:9.2f} {sync_text}"
                  f"   {hop / quill:10.2f}x   {sql / quill:13.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reads", type=int, default=10_000)
    parser.add_argument("--writes", type=int, default=1_000)
    args = parser.parse_args()
    results = {}
    from collections import defaultdict
    results = defaultdict(list)
    with tempfile.TemporaryDirectory() as workdir:
        fx = Fixture(workdir)
        for _ in range(args.rounds):
            read_round(fx, results, args.reads)
            write_round(fx, results, args.writes)
    print(f"{os.cpu_count()} CPUs, {args.rounds} interleaved rounds, "
          f"{args.reads} gets and {args.writes} durable inserts per variant")
    report(results)


if __name__ == "__main__":
    main()
