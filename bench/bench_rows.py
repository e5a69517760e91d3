"""Reading rows: get by primary key as a dict beside sqlite3, and the memory
an open database holds per row.

    python bench/bench_rows.py [--dir DIR] [--seconds S] [--rounds N]
                               [--rows N] [--memory-rows N]

get: both databases hold the same rows (the columns of bench_python.py);
sqlite3 runs in WAL mode with an INTEGER PRIMARY KEY and a row factory that
builds a dict, QuillStore's `get` returns a dict. Rounds alternate the two
engines; medians are reported.

memory: a database of --memory-rows rows (default 300,000) is written once;
each round opens it in a fresh process and measures the resident set before
and after `Database.open`. The growth divided by the rows is set beside the
encoded size of one row's record payload (computed from the payload layout:
header, primary key, field count, then each field's tagged encoding).

Prints a table; asserts nothing.
"""
import argparse
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import quillstore
from quillstore import Database

from bench_common import USERS_FIELDS


def make_row(i):
    return {
        "id": i,
        "name": f"user {i}",
        "email": f"user{i}@example.org",
        "age": 20 + i % 50,
        "score": i * 0.5,
    }


def record_size(row):
    """Bytes of the row's record payload (positional body): version 2,
    collection id 4, schema version 4, op 1, the tagged primary key, the
    field count 4, then each other field tagged (texts with a 4-byte
    length)."""
    size = 2 + 4 + 4 + 1 + 9 + 4
    for name, value in row.items():
        if name == "id":
            continue
        if isinstance(value, str):
            size += 1 + 4 + len(value.encode())
        else:
            size += 9
    return size


def rate(fn, seconds, batch=1000):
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


def fill_quill(path, rows, batch=10_000):
    db = Database.open(path)
    db.register_collection("users", USERS_FIELDS, "id")
    for start in range(0, rows, batch):
        with db.transaction():
            for i in range(start, min(rows, start + batch)):
                db.insert("users", make_row(i))
    return db


def fill_sqlite(path, rows):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute(
        "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
        "email TEXT NOT NULL, age INTEGER NOT NULL, score REAL NOT NULL)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO users VALUES (:id, :name, :email, :age, :score)",
                   (make_row(i) for i in range(rows)))
    db.execute("COMMIT")
    db.row_factory = lambda cur, r: {d[0]: v for d, v in zip(cur.description, r)}
    return db


# Run in a fresh process: prints the resident bytes before and after the open.
MEMORY_PROBE = r"""
import gc, os, sys
from quillstore import Database
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
gc.collect()
before = rss()
db = Database.open(sys.argv[1], read_only=True)
gc.collect()
after = rss()
assert db.get("users", 0) is not None
print(before, after)
"""


def resident_growth(path):
    out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, path], check=True,
                         capture_output=True, text=True, env=os.environ).stdout.split()
    return int(out[1]) - int(out[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default=None, help="directory for the databases")
    parser.add_argument("--seconds", type=float, default=1.0, help="time per measurement")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds")
    parser.add_argument("--rows", type=int, default=20_000, help="rows read by get")
    parser.add_argument("--memory-rows", type=int, default=300_000,
                        help="rows of the database whose open is measured")
    args = parser.parse_args()
    med = statistics.median

    with tempfile.TemporaryDirectory(dir=args.dir, prefix="qs-rows-") as directory:
        quill = fill_quill(os.path.join(directory, "get.qdb"), args.rows)
        lite = fill_sqlite(os.path.join(directory, "get.sqlite"), args.rows)
        n = args.rows
        assert quill.get("users", 7) == lite.execute(
            "SELECT * FROM users WHERE id = ?", (7,)).fetchone()
        sql = "SELECT * FROM users WHERE id = ?"
        gets = {"quillstore": [], "sqlite3": []}

        memory_path = os.path.join(directory, "memory.qdb")
        fill_quill(memory_path, args.memory_rows)
        growth = []

        for _ in range(args.rounds):
            gets["quillstore"].append(
                rate(lambda i: quill.get("users", (i * 7919) % n), args.seconds))
            gets["sqlite3"].append(
                rate(lambda i: lite.execute(sql, ((i * 7919) % n,)).fetchone(), args.seconds))
            growth.append(resident_growth(memory_path))

    q, s = med(gets["quillstore"]), med(gets["sqlite3"])
    encoded = statistics.mean(record_size(make_row(i))
                              for i in range(0, args.memory_rows, 997))
    per_row = med(growth) / args.memory_rows
    print(f"quillstore {quillstore.__version__} vs sqlite3 {sqlite3.sqlite_version}; "
          f"medians of {args.rounds} interleaved rounds, {args.seconds:g} s per measurement\n")
    header = f"{'get by primary key as dict':<30}{'quillstore/s':>14}{'sqlite3/s':>14}{'ratio':>9}"
    print(header)
    print("-" * len(header))
    print(f"{f'{n:,} rows':<30}{q:>14,.0f}{s:>14,.0f}{q / s:>8.2f}x\n")
    print(f"resident memory after opening {args.memory_rows:,} rows: "
          f"{med(growth) / 2**20:,.1f} MiB, {per_row:,.0f} bytes/row; "
          f"record payload {encoded:,.0f} bytes/row; ratio {per_row / encoded:.2f}x")


if __name__ == "__main__":
    main()
