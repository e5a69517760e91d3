"""QuillStore's Python API side by side with the standard library's sqlite3.

    python bench/bench_python.py [--dir DIR] [--seconds S] [--rounds N]

Both databases live in DIR (default: the temporary directory) on the same
disk. sqlite3 runs in WAL mode with synchronous=FULL, so both make every
autocommit insert durable before returning; its table has the same columns
with an INTEGER PRIMARY KEY. Measured:

  durable autocommit inserts per second (one sync each),
  inserts inside one transaction per second (one sync at commit),
  get of one row by primary key, as a dict, per second,
  and, as the physical bound for durable inserts, appends of the same size
  as one QuillStore insert group, each followed by fsync, to a plain file
  (also with a 4 KiB rewrite near the start of the file before each fsync,
  the pattern of a commit that updates a superblock slot).

Prints a table; asserts nothing.
"""
import argparse
import json
import os
import sqlite3
import statistics
import tempfile
import time

import quillstore
from quillstore import Database

FIELDS = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["email"], "type": "string"},
    {"path": ["age"], "type": "int64"},
    {"path": ["score"], "type": "float64"},
])


def make_row(i):
    return {
        "id": i,
        "name": f"user {i}",
        "email": f"user{i}@example.org",
        "age": 20 + i % 50,
        "score": i * 0.5,
    }


def rate(fn, seconds, batch=1):
    """Calls fn(i) for i = 0, 1, ... for about `seconds`; returns calls per second."""
    n = 0
    start = time.perf_counter()
    deadline = start + seconds
    while True:
        for _ in range(batch):
            fn(n)
            n += 1
        now = time.perf_counter()
        if now >= deadline:
            return n / (now - start)


class Quill:
    name = "quillstore"

    def __init__(self, directory):
        self.path = os.path.join(directory, "bench.qdb")
        self.db = Database.open(self.path)
        self.db.register_collection("users", FIELDS, "id")

    def insert(self, row):
        self.db.insert("users", row)

    def insert_many_in_transaction(self, rows):
        with self.db.transaction():
            for row in rows:
                self.db.insert("users", row)

    def get(self, key):
        return self.db.get("users", key)


class Lite:
    name = "sqlite3"

    def __init__(self, directory):
        self.path = os.path.join(directory, "bench.sqlite")
        self.db = sqlite3.connect(self.path, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute(
            "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
            "email TEXT NOT NULL, age INTEGER NOT NULL, score REAL NOT NULL)"
        )
        self.db.row_factory = lambda cur, r: {d[0]: v for d, v in zip(cur.description, r)}
        self.sql_insert = "INSERT OR REPLACE INTO users VALUES (:id, :name, :email, :age, :score)"

    def insert(self, row):
        self.db.execute(self.sql_insert, row)

    def insert_many_in_transaction(self, rows):
        self.db.execute("BEGIN")
        for row in rows:
            self.db.execute(self.sql_insert, row)
        self.db.execute("COMMIT")

    def get(self, key):
        return self.db.execute("SELECT * FROM users WHERE id = ?", (key,)).fetchone()


class Runner:
    """The measured operations of one engine; keys never repeat across rounds."""

    def __init__(self, engine):
        self.engine = engine
        self.next_key = 0
        self.read_keys = []

    def keys(self, n):
        start = self.next_key
        self.next_key += n
        return range(start, start + n)

    def durable_insert(self, seconds):
        base = self.next_key
        result = rate(lambda i: self.engine.insert(make_row(base + i)), seconds)
        self.next_key += 10_000_000
        return result

    def insert_in_transaction(self, _seconds):
        rows = [make_row(k) for k in self.keys(20_000)]
        start = time.perf_counter()
        self.engine.insert_many_in_transaction(rows)
        elapsed = time.perf_counter() - start
        self.read_keys = [r["id"] for r in rows]
        return len(rows) / elapsed

    def get_as_dict(self, seconds):
        keys = self.read_keys
        return rate(lambda i: self.engine.get(keys[i % len(keys)]), seconds, batch=1000)


OPERATIONS = [
    ("durable insert", Runner.durable_insert),
    ("insert in one transaction", Runner.insert_in_transaction),
    ("get as dict", Runner.get_as_dict),
]


def bytes_per_insert(directory):
    """File growth of one autocommit insert into a QuillStore database."""
    path = os.path.join(directory, "probe.qdb")
    db = Database.open(path)
    db.register_collection("users", FIELDS, "id")
    db.insert("users", make_row(0))
    before = os.path.getsize(path)
    n = 200
    for i in range(1, n + 1):
        db.insert("users", make_row(i))
    return (os.path.getsize(path) - before) // n


def append_fsync_rate(directory, size, seconds, rewrite_head=False):
    """Appends of `size` bytes, each followed by fsync. With `rewrite_head`,
    each append also rewrites one 4 KiB block near the start of the file
    before the fsync, as a commit that updates a superblock slot does."""
    path = os.path.join(directory, "append.bin")
    chunk = os.urandom(size)
    head = os.urandom(4096)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    os.pwrite(fd, bytes(8192), 0)
    end = [8192]

    def one(i):
        os.pwrite(fd, chunk, end[0])
        end[0] += size
        if rewrite_head:
            os.pwrite(fd, head, 32 + (i % 2) * 4096)
        os.fsync(fd)

    try:
        return rate(one, seconds)
    finally:
        os.close(fd)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default=None, help="directory on the disk to measure")
    parser.add_argument("--seconds", type=float, default=1.0, help="time per measurement")
    parser.add_argument("--rounds", type=int, default=5,
                        help="interleaved rounds; medians are reported")
    args = parser.parse_args()

    results = {name: {"quillstore": [], "sqlite3": []} for name, _ in OPERATIONS}
    bounds = {"append": [], "append+head": []}
    with tempfile.TemporaryDirectory(dir=args.dir, prefix="qs-bench-") as directory:
        group = bytes_per_insert(directory)
        runners = {"quillstore": Runner(Quill(directory)), "sqlite3": Runner(Lite(directory))}
        # Rounds alternate the engines and the raw bound, so that a change in
        # the machine's load touches all of them alike.
        for _ in range(args.rounds):
            bounds["append"].append(append_fsync_rate(directory, group, args.seconds))
            bounds["append+head"].append(
                append_fsync_rate(directory, group, args.seconds, rewrite_head=True))
            for name, op in OPERATIONS:
                for engine, runner in runners.items():
                    results[name][engine].append(op(runner, args.seconds))

    med = statistics.median
    bound = med(bounds["append"])
    print(f"quillstore {quillstore.__version__} vs sqlite3 {sqlite3.sqlite_version} "
          f"(WAL, synchronous=FULL); medians of {args.rounds} interleaved rounds, "
          f"{args.seconds:g} s per measurement")
    print(f"one QuillStore insert appends {group} bytes; append+fsync of that size: "
          f"{bound:,.0f}/s; with a 4 KiB rewrite near the start before the fsync: "
          f"{med(bounds['append+head']):,.0f}/s\n")
    header = f"{'operation':<28}{'quillstore/s':>16}{'sqlite3/s':>16}{'ratio':>10}"
    print(header)
    print("-" * len(header))
    for name, _ in OPERATIONS:
        q, s = med(results[name]["quillstore"]), med(results[name]["sqlite3"])
        print(f"{name:<28}{q:>16,.0f}{s:>16,.0f}{q / s:>9.2f}x")
    q, s = med(results["durable insert"]["quillstore"]), med(results["durable insert"]["sqlite3"])
    print(f"{'durable insert / bound':<28}{q / bound:>15.0%}{s / bound:>16.0%}")


if __name__ == "__main__":
    main()
