"""The core figures of QuillStore, side by side with sqlite3 and py-lmdb.

    python bench/bench_core.py [--dir DIR] [--rounds N] [--seconds S]
                               [--rows N] [--bulk N] [--only NAME ...]

Everything runs in one process (the memory figure in a child process) on
files in DIR (default: the temporary directory); each round measures every
figure once, engines interleaved, and the table shows medians over the
rounds. Measured:

  durable insert       autocommit insert, durable on return (one fsync each)
  floor                the file format's floor for that insert: an append of
                       the bytes one insert adds to the file, a rewrite of one
                       4 KiB superblock slot and one fsync (os.pwrite,
                       os.fsync on a scratch file)
  bulk insert          BULK rows in one transaction: insert_many outside a
                       transaction (one group, one fsync) against sqlite3's
                       executemany between BEGIN and COMMIT
  insert loop in txn   the same rows inserted one call at a time in a
                       transaction
  get as dict          a row by primary key, as a dict
  update, delete       by primary key, each its own durable transaction
  one-row txn          begin, one insert, commit, on databases of 1,000 and
                       ROWS rows, file-backed (durable) and in memory
  open                 opening ROWS rows from a checkpoint, by full replay of
                       the log, and pickle.load of the same rows as dicts
  memory per row       resident memory added by opening ROWS rows (from the
                       checkpoint), per row, against the mean record payload
                       of a row in the log
  get beside commits   get rate of one thread while another commits durably,
                       against its rate alone

sqlite3 runs in WAL mode with synchronous=FULL, with the same columns and
indexes (rows bound as dicts). py-lmdb stores pickled dicts under 8-byte
keys, without secondary indexes, with its default durable commits; its
column is left out when the module is not installed.

--only takes figure groups (insert, bulk, get, update, delete, txn, open,
memory, beside) and measures just those; the default is all of them.

Prints a table; asserts nothing.
"""
import argparse
import os
import pickle
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import quillstore
from quillstore import Database

from bench_common import SQLITE_INSERT, USERS_FIELDS, USERS_INDEXES, open_sqlite_users, rate

try:
    import lmdb
except ImportError:  # the lmdb column is optional
    lmdb = None

SEGMENT_HEADER = 32
LOG_START = 8224
RECORD_KIND = 2


def make_row(i, version=0):
    return {
        "id": i,
        "name": f"user {i}",
        "email": f"user{i}.{version}@example.org",
        "age": 20 + (i + version) % 50,
        "score": i * 0.5 + version,
    }


def elapsed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def insert_rows(db, rows):
    """insert_many where the build has it, else a loop in a transaction."""
    if hasattr(db, "insert_many"):
        db.insert_many("users", rows)
    else:
        with db.transaction():
            for row in rows:
                db.insert("users", row)


# ---- Engines --------------------------------------------------------------------


class Quill:
    name = "quillstore"

    def __init__(self, path):
        self.db = Database.open(path)
        self.db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)

    def insert(self, row):
        self.db.insert("users", row)

    def bulk(self, rows):
        insert_rows(self.db, rows)

    def insert_loop(self, rows):
        with self.db.transaction():
            for row in rows:
                self.db.insert("users", row)

    def get(self, key):
        return self.db.get("users", key)

    def update(self, row):
        self.db.insert("users", row)

    def delete(self, key):
        self.db.delete("users", key)


class Lite:
    name = "sqlite3"

    def __init__(self, path):
        self.db = open_sqlite_users(path, dict_rows=True)
        self.sql_insert = SQLITE_INSERT
        self.sql_update = ("UPDATE users SET name = :name, email = :email, age = :age, "
                           "score = :score WHERE id = :id")

    def insert(self, row):
        self.db.execute(self.sql_insert, row)

    def bulk(self, rows):
        self.db.execute("BEGIN")
        self.db.executemany(self.sql_insert, rows)
        self.db.execute("COMMIT")

    def insert_loop(self, rows):
        self.db.execute("BEGIN")
        for row in rows:
            self.db.execute(self.sql_insert, row)
        self.db.execute("COMMIT")

    def get(self, key):
        return self.db.execute("SELECT * FROM users WHERE id = ?", (key,)).fetchone()

    def update(self, row):
        self.db.execute(self.sql_update, row)

    def delete(self, key):
        self.db.execute("DELETE FROM users WHERE id = ?", (key,))


class Lmdb:
    name = "lmdb"

    def __init__(self, path):
        self.env = lmdb.open(path, map_size=8 << 30, subdir=True)

    @staticmethod
    def key(i):
        return i.to_bytes(8, "big", signed=True)

    def insert(self, row):
        with self.env.begin(write=True) as txn:
            txn.put(self.key(row["id"]), pickle.dumps(row))

    def bulk(self, rows):
        with self.env.begin(write=True) as txn:
            for row in rows:
                txn.put(self.key(row["id"]), pickle.dumps(row))

    insert_loop = bulk

    def get(self, key):
        with self.env.begin() as txn:
            data = txn.get(self.key(key))
        return pickle.loads(data) if data is not None else None

    def update(self, row):
        self.insert(row)

    def delete(self, key):
        with self.env.begin(write=True) as txn:
            txn.delete(self.key(key))


# ---- Measurements ------------------------------------------------------------------


class Keys:
    """Hands out key ranges that never repeat."""

    def __init__(self):
        self.next = 0

    def take(self, n):
        start = self.next
        self.next += n
        return range(start, start + n)


class Table:
    """Per (figure, engine) the values of every round."""

    def __init__(self):
        self.values = {}

    def add(self, figure, engine, value):
        self.values.setdefault(figure, {}).setdefault(engine, []).append(value)

    def median(self, figure, engine):
        values = self.values.get(figure, {}).get(engine)
        return statistics.median(values) if values else None


def group_bytes(directory):
    """The bytes one autocommit insert adds to a QuillStore file."""
    path = os.path.join(directory, "probe.qdb")
    db = Database.open(path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    db.insert("users", make_row(0))
    before = os.path.getsize(path)
    n = 100
    for i in range(1, n + 1):
        db.insert("users", make_row(i))
    grown = os.path.getsize(path) - before
    del db
    return grown // n


def floor_rate(directory, size, seconds):
    """Append of `size` bytes, a 4 KiB rewrite at a superblock slot, one fsync."""
    path = os.path.join(directory, "floor.bin")
    chunk = os.urandom(size)
    slot = os.urandom(4096)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    os.pwrite(fd, bytes(LOG_START), 0)
    end = [LOG_START]

    def one(i):
        os.pwrite(fd, chunk, end[0])
        end[0] += size
        os.pwrite(fd, slot, 32 + (i % 2) * 4096)
        os.fsync(fd)

    try:
        return rate(one, seconds)
    finally:
        os.close(fd)


def mean_record_payload(path):
    """Mean payload length of the record segments in a QuillStore file."""
    total = count = 0
    with open(path, "rb") as f:
        data = f.read()
    offset = LOG_START
    while offset + SEGMENT_HEADER <= len(data):
        kind = int.from_bytes(data[offset + 6:offset + 8], "little")
        length = int.from_bytes(data[offset + 12:offset + 20], "little")
        if kind == RECORD_KIND:
            total += length
            count += 1
        offset += SEGMENT_HEADER + length
    return total / count if count else 0.0


MEMORY_CHILD = r"""
import os, pickle, sys
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
kind, path = sys.argv[1], sys.argv[2]
if kind == "quillstore":
    import quillstore
    before = rss()
    db = quillstore.Database.open(path, read_only=True)
else:
    before = rss()
    with open(path, "rb") as f:
        rows = pickle.load(f)
print(rss() - before)
"""


def resident_bytes(kind, path):
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, kind, path], check=True,
                         capture_output=True, text=True, env=os.environ)
    return int(out.stdout.strip())


def build_open_files(directory, rows):
    """A log of `rows` rows without a checkpoint, the same with one, and the
    rows as a pickled list of dicts."""
    replay = os.path.join(directory, "open-replay.qdb")
    checkpointed = os.path.join(directory, "open-checkpoint.qdb")
    pickled = os.path.join(directory, "open-rows.pickle")
    data = [make_row(i) for i in range(rows)]
    for path in (replay, checkpointed):
        db = Database.open(path)
        db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
        for start in range(0, rows, 10_000):
            insert_rows(db, data[start:start + 10_000])
        if path == checkpointed:
            db.checkpoint()
        del db
    with open(pickled, "wb") as f:
        pickle.dump(data, f, protocol=pickle.HIGHEST_PROTOCOL)
    return replay, checkpointed, pickled


def open_seconds(path):
    start = time.perf_counter()
    db = Database.open(path, read_only=True)
    took = time.perf_counter() - start
    del db
    return took


def pickle_seconds(path):
    start = time.perf_counter()
    with open(path, "rb") as f:
        rows = pickle.load(f)
    took = time.perf_counter() - start
    del rows
    return took


def get_beside_commits(engine, read_keys, commit_keys, seconds):
    """Get rate of this thread while another thread inserts durably."""
    stop = threading.Event()

    def committer():
        for k in commit_keys:
            if stop.is_set():
                return
            engine.insert(make_row(k))

    thread = threading.Thread(target=committer)
    thread.start()
    try:
        return rate(lambda i: engine.get(read_keys[i % len(read_keys)]), seconds,
                          batch=200)
    finally:
        stop.set()
        thread.join()


def one_row_txn_rate(db, keys, seconds):
    def one(i):
        with db.transaction():
            db.insert("users", make_row(keys[i]))
    return rate(one, seconds, limit=len(keys))


# ---- Main --------------------------------------------------------------------------


GROUPS = ("insert", "bulk", "get", "update", "delete", "txn", "open", "memory", "beside")
# Groups that measure the shared databases of the three engines.
ENGINE_GROUPS = {"insert", "bulk", "get", "update", "delete", "beside"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default=None, help="directory on the disk to measure")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (medians)")
    parser.add_argument("--seconds", type=float, default=1.0, help="time per rate measurement")
    parser.add_argument("--rows", type=int, default=300_000, help="rows of the large databases")
    parser.add_argument("--bulk", type=int, default=100_000, help="rows of the bulk insert")
    parser.add_argument("--only", nargs="+", choices=GROUPS, default=None, metavar="NAME",
                        help="figure groups to measure: " + ", ".join(GROUPS))
    args = parser.parse_args()
    wanted = set(args.only or GROUPS)

    table = Table()
    secs = args.seconds
    with tempfile.TemporaryDirectory(dir=args.dir, prefix="qs-bench-core-") as directory:
        def path(name):
            return os.path.join(directory, name)

        size = group_bytes(directory)
        engines = {}
        keys = Keys()
        read_keys = []
        if wanted & ENGINE_GROUPS:
            engines = {"quillstore": Quill(path("main.qdb")), "sqlite3": Lite(path("main.sqlite"))}
            if lmdb is not None:
                engines["lmdb"] = Lmdb(path("main.lmdb"))
            # Rows every read and update measures against, present in every engine.
            read_keys = list(keys.take(20_000))
            for engine in engines.values():
                engine.bulk([make_row(k) for k in read_keys])

        # Scaling: the same one-row transaction on a small and a large database.
        scale = {}
        if "txn" in wanted:
            for label, count in (("small", 1_000), ("large", args.rows)):
                file_db = Database.open(path(f"scale-{label}.qdb"))
                memory_db = Database.open_in_memory()
                for db in (file_db, memory_db):
                    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
                    for start in range(0, count, 10_000):
                        insert_rows(db, [make_row(k)
                                         for k in range(start, min(count, start + 10_000))])
                scale[label] = (file_db, memory_db)
        scale_keys = Keys()
        scale_keys.take(10 * args.rows)

        encoded = None
        if wanted & {"open", "memory"}:
            replay_file, checkpoint_file, pickle_file = build_open_files(directory, args.rows)
            encoded = mean_record_payload(replay_file)

        for _ in range(args.rounds):
            if "insert" in wanted:
                table.add("floor", "floor", floor_rate(directory, size, secs))
                for name, engine in engines.items():
                    base = keys.take(1_000_000).start
                    table.add("durable insert", name,
                              rate(lambda i: engine.insert(make_row(base + i)), secs,
                                         limit=1_000_000))
            if "bulk" in wanted:
                bulk_keys = keys.take(args.bulk)
                loop_keys = keys.take(args.bulk)
                for name, engine in engines.items():
                    rows = [make_row(k) for k in bulk_keys]
                    table.add("bulk insert", name, len(rows) / elapsed(lambda: engine.bulk(rows)))
                    rows = [make_row(k) for k in loop_keys]
                    table.add("insert loop in txn", name,
                              len(rows) / elapsed(lambda: engine.insert_loop(rows)))
            if "get" in wanted:
                for name, engine in engines.items():
                    table.add("get as dict", name,
                              rate(lambda i: engine.get(read_keys[i % len(read_keys)]),
                                         secs, batch=1000))
            if "update" in wanted:
                version = len(table.values.get("update", {}).get("sqlite3", [])) + 1
                for name, engine in engines.items():
                    table.add("update", name,
                              rate(lambda i: engine.update(
                                  make_row(read_keys[i % len(read_keys)], version)), secs,
                                  limit=len(read_keys)))
            if "delete" in wanted:
                delete_keys = list(keys.take(20_000))
                for name, engine in engines.items():
                    engine.bulk([make_row(k) for k in delete_keys])
                    table.add("delete", name,
                              rate(lambda i: engine.delete(delete_keys[i]), secs,
                                         limit=len(delete_keys)))
            if "txn" in wanted:
                for label, (file_db, memory_db) in scale.items():
                    table.add("one-row txn, file", label,
                              one_row_txn_rate(file_db, scale_keys.take(100_000), secs))
                    table.add("one-row txn, memory", label,
                              one_row_txn_rate(memory_db, scale_keys.take(1_000_000), secs))
            if "open" in wanted:
                table.add("open", "checkpoint", open_seconds(checkpoint_file))
                table.add("open", "full replay", open_seconds(replay_file))
                table.add("open", "pickle.load", pickle_seconds(pickle_file))
            if "memory" in wanted:
                table.add("memory per row", "quillstore",
                          resident_bytes("quillstore", checkpoint_file) / args.rows)
                table.add("memory per row", "pickle",
                          resident_bytes("pickle", pickle_file) / args.rows)
            if "beside" in wanted:
                for name in ("quillstore", "sqlite3"):
                    engine = engines[name]
                    alone = rate(lambda i: engine.get(read_keys[i % len(read_keys)]),
                                       secs / 2, batch=200)
                    beside = get_beside_commits(engine, read_keys, keys.take(1_000_000),
                                                secs / 2)
                    table.add("get beside commits", name, beside / alone)

    report(table, args, size, encoded, list(engines))


def report(table, args, size, encoded, engines):
    m = table.median
    has = lambda figure: figure in table.values  # noqa: E731
    print(f"quillstore {quillstore.__version__} ({quillstore.__file__})")
    print(f"sqlite3 {sqlite3.sqlite_version} (WAL, synchronous=FULL)"
          + (f"; lmdb {'.'.join(map(str, lmdb.version()))}" if lmdb else "; lmdb not installed"))
    print(f"medians of {args.rounds} interleaved rounds, {args.seconds:g} s per rate; "
          f"one insert adds {size} bytes to the file\n")

    rates = [figure for figure in ("durable insert", "bulk insert", "insert loop in txn",
                                   "get as dict", "update", "delete") if has(figure)]
    if rates:
        header = f"{'operation (per second)':<26}" + "".join(f"{e:>14}" for e in engines)
        print(header)
        print("-" * len(header))
        for figure in rates:
            print(f"{figure:<26}" + "".join(f"{m(figure, e):>14,.0f}" for e in engines))
        print()

    def line(label, value, target):
        print(f"{label:<58}{value:>9.2f}x   target {target}")

    q = lambda figure: m(figure, "quillstore")  # noqa: E731
    s = lambda figure: m(figure, "sqlite3")  # noqa: E731
    if has("durable insert"):
        floor = m("floor", "floor")
        print(f"floor (append {size} B + 4 KiB slot rewrite + fsync): {floor:,.0f}/s\n")
        line("durable insert vs the floor", q("durable insert") / floor, ">= 0.95x")
        line("durable insert vs sqlite3", q("durable insert") / s("durable insert"), ">= 1.1x")
    if has("bulk insert"):
        bulk_how = "insert_many" if "insert_many" in dir(Database) else "insert loop in a transaction"
        line(f"{args.bulk:,} inserts in one transaction ({bulk_how}) vs executemany",
             q("bulk insert") / s("bulk insert"), ">= 2x")
        line("insert loop in a transaction vs sqlite3 loop",
             q("insert loop in txn") / s("insert loop in txn"), "(no target)")
    if has("get as dict"):
        line("get by primary key as a dict vs sqlite3", q("get as dict") / s("get as dict"), ">= 5x")
    if has("update"):
        line("update by key vs sqlite3", q("update") / s("update"), ">= 1x")
    if has("delete"):
        line("delete by key vs sqlite3", q("delete") / s("delete"), ">= 1x")
    for kind in ("file", "memory"):
        figure = f"one-row txn, {kind}"
        if not has(figure):
            continue
        small, large = m(figure, "small"), m(figure, "large")
        line(f"one-row txn ({kind}) at {args.rows:,} rows vs 1,000: slower by", small / large,
             "<= 1.3x" if kind == "file" else "(no target)")
        print(f"{'':<8}{small:,.0f}/s at 1,000 rows, {large:,.0f}/s at {args.rows:,}")
    if has("open"):
        ckpt, replay = m("open", "checkpoint"), m("open", "full replay")
        pick = m("open", "pickle.load")
        line(f"open {args.rows:,} rows: checkpoint faster than full replay by", replay / ckpt,
             ">= 5x")
        line("open from checkpoint vs pickle.load: faster by", pick / ckpt, ">= 1x")
        print(f"{'':<8}checkpoint {ckpt:.3f} s, full replay {replay:.3f} s, "
              f"pickle.load {pick:.3f} s")
    if has("memory per row"):
        per_row = m("memory per row", "quillstore")
        line("resident memory per row after open vs encoded record", per_row / encoded, "<= 2x")
        print(f"{'':<8}{per_row:,.0f} B/row resident, record payload {encoded:,.1f} B; "
              f"pickle.load: {m('memory per row', 'pickle'):,.0f} B/row")
    if has("get beside commits"):
        for name in ("quillstore", "sqlite3"):
            line(f"get rate beside a durable committer vs alone ({name})",
                 m("get beside commits", name), ">= 0.8x" if name == "quillstore" else "(peer)")
    if "lmdb" in engines:
        print()
        for figure in ("durable insert", "bulk insert", "get as dict", "update", "delete"):
            if has(figure):
                line(f"{figure} vs lmdb+pickle", q(figure) / m(figure, "lmdb"), "(peer)")


if __name__ == "__main__":
    main()
