"""QuillStore's Python API side by side with the standard library's sqlite3.

    python bench/bench_python.py [--dir DIR] [--seconds S]

Both databases live in DIR (default: the temporary directory) on the same
disk. sqlite3 runs in WAL mode with synchronous=FULL, so both make every
autocommit insert durable before returning; its table has the same columns
with an INTEGER PRIMARY KEY. Measured:

  durable autocommit inserts per second (one sync each),
  inserts inside one transaction per second (one sync at commit),
  get of one row by primary key, as a dict, per second,
  and, as the physical bound for durable inserts, appends of the same size
  as one QuillStore insert group, each followed by fsync, to a plain file.

Prints a table; asserts nothing.
"""
import argparse
import json
import os
import sqlite3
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


def measure(engine, seconds, base):
    out = {}
    out["durable insert"] = rate(lambda i: engine.insert(make_row(base + i)), seconds)

    txn_rows = [make_row(base + 1_000_000 + i) for i in range(20_000)]
    start = time.perf_counter()
    engine.insert_many_in_transaction(txn_rows)
    out["insert in one transaction"] = len(txn_rows) / (time.perf_counter() - start)

    keys = [r["id"] for r in txn_rows]
    assert engine.get(keys[0]) == txn_rows[0]
    out["get as dict"] = rate(lambda i: engine.get(keys[i % len(keys)]), seconds, batch=1000)
    return out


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


def append_fsync_rate(directory, size, seconds):
    path = os.path.join(directory, "append.bin")
    chunk = os.urandom(size)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        return rate(lambda i: (os.write(fd, chunk), os.fsync(fd)), seconds)
    finally:
        os.close(fd)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default=None, help="directory on the disk to measure")
    parser.add_argument("--seconds", type=float, default=3.0, help="time per measurement")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir, prefix="qs-bench-") as directory:
        group = bytes_per_insert(directory)
        bound = append_fsync_rate(directory, group, args.seconds)
        quill = measure(Quill(directory), args.seconds, 0)
        lite = measure(Lite(directory), args.seconds, 0)

    print(f"quillstore {quillstore.__version__} vs sqlite3 {sqlite3.sqlite_version} "
          f"(WAL, synchronous=FULL); {args.seconds:g} s per measurement")
    print(f"one QuillStore insert appends {group} bytes; append+fsync of that size: "
          f"{bound:,.0f}/s\n")
    header = f"{'operation':<28}{'quillstore/s':>16}{'sqlite3/s':>16}{'ratio':>10}"
    print(header)
    print("-" * len(header))
    for key in quill:
        q, s = quill[key], lite[key]
        print(f"{key:<28}{q:>16,.0f}{s:>16,.0f}{q / s:>9.2f}x")
    print(f"{'durable insert / bound':<28}{quill['durable insert'] / bound:>15.0%}"
          f"{lite['durable insert'] / bound:>15.0%}")


if __name__ == "__main__":
    main()
