"""A checkpoint of a database larger than one checkpoint segment holds.

    python bench/checkpoint_scale.py [--rows N] [--dir DIR]

One checkpoint segment holds at most 1,048,576 rows and 64 MiB of payload; a
larger checkpoint is written in parts. This script fills a file database with
N small rows (default 2,000,000, in transactions of 100,000), with a unique
and a non-unique index, then measures:

  opening the file before any checkpoint (the whole log is replayed),
  the checkpoint itself, and the file's growth,
  opening the file again (the parts are loaded, nothing is replayed),
  exporting a snapshot (checkpoint, then a copy of the file),
  restoring the snapshot to another path and opening that.

Each opened database is checked to hold every row, through a few key and
index reads. Prints a table; asserts nothing beyond those checks.
"""
import argparse
import json
import os
import tempfile
import time

from quillstore import Database

FIELDS = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["email"], "type": "string"},
    {"path": ["score"], "type": "int64"},
])
INDEXES = json.dumps([
    {"name": "by_email", "path": ["email"], "kind": "unique"},
    {"name": "by_score", "path": ["score"], "kind": "index"},
])
BATCH = 100_000


def row(i):
    return {"id": i, "name": f"n{i}", "email": f"u{i}@x.org", "score": i % 1000}


def timed(action):
    start = time.perf_counter()
    result = action()
    return result, time.perf_counter() - start


def check(db, rows):
    items = db.collection("items")
    for i in (0, rows // 2, rows - 1):
        assert db.get("items", i) == row(i), i
        assert items.where("email", f"u{i}@x.org").all() == [row(i)], i
    assert len(items.where("score", 7).all()) == len(range(7, rows, 1000))


def mib(n):
    return f"{n / (1 << 20):9.1f} MiB"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    rows = args.rows

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = os.path.join(tmp, "big.qdb")
        db = Database.open(path)
        db.register_collection("items", FIELDS, "id", INDEXES)

        def fill_all():
            for start in range(0, rows, BATCH):
                with db.transaction():
                    for i in range(start, min(start + BATCH, rows)):
                        db.insert("items", row(i))

        _, fill = timed(fill_all)
        del db
        size_log = os.path.getsize(path)
        report = [("fill (transactions of 100,000)", fill, mib(size_log))]

        db, open_replay = timed(lambda: Database.open(path))
        report.append(("open, whole log replayed", open_replay, ""))
        check(db, rows)
        _, checkpoint = timed(db.checkpoint)
        size_checkpoint = os.path.getsize(path)
        report.append(("checkpoint", checkpoint, "+" + mib(size_checkpoint - size_log).strip()))
        del db

        db, open_checkpoint = timed(lambda: Database.open(path))
        report.append(("open from the checkpoint", open_checkpoint, ""))
        check(db, rows)

        snapshot = os.path.join(tmp, "snap.qdb")
        _, export = timed(lambda: db.export_snapshot(snapshot))
        report.append(("export_snapshot (checkpoint + copy)", export, mib(os.path.getsize(snapshot))))
        del db

        restored = os.path.join(tmp, "restored.qdb")
        _, restore = timed(lambda: Database.restore_snapshot(snapshot, restored))
        report.append(("restore_snapshot", restore, mib(os.path.getsize(restored))))
        db, open_restored = timed(lambda: Database.open(restored, read_only=True, recovery="strict"))
        report.append(("open the restored file (strict, read-only)", open_restored, ""))
        check(db, rows)
        del db

    print(f"{rows:,} rows")
    for name, seconds, size in report:
        print(f"  {name:45s} {seconds:8.2f} s  {size}")


if __name__ == "__main__":
    main()
