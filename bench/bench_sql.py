"""SQL SELECTs through QuillStore's DB-API cursor, side by side with sqlite3.

    python bench/bench_sql.py [--rows N] [--rounds N] [--seconds S] [--dir DIR]
                              [--rss-rows N]

Both engines hold the same N rows (default 100,000) in a file in DIR (sqlite3
in WAL mode) with the same indexes: a unique index on `email` and a
non-unique index on `age` (1,000 distinct values). Both run the same
statement texts with "?" parameters through a DB-API cursor and fetch tuples:

  lookup   SELECT * FROM users WHERE email = ?                       (one row)
  range    SELECT id, name, age FROM users WHERE age >= ? AND age < ?
           ORDER BY age LIMIT 20
  newest   SELECT id, name, age FROM users WHERE age >= ?
           ORDER BY age DESC LIMIT 20
  ordered  SELECT * FROM users ORDER BY score, fetched with fetchall (every
           row; QuillStore sorts it with its external sort)

Each round measures both engines once per statement, in turn; the table shows
medians over the rounds, in statements per second, and QuillStore's rate
divided by sqlite3's (above 1 means QuillStore is faster).

--rss-rows N (default 1,000,000; 0 skips it) then builds a file of N rows and,
in a fresh process, runs the ordered statement streamed with fetchmany(1000):
it reports the process's resident memory before the statement and its peak
(VmHWM, reset just before the statement) after it, so the growth shows what
the statement itself held.
Prints figures; asserts nothing.
"""
import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from quillstore import Database, dbapi

from bench_common import SQLITE_INSERT, USERS_FIELDS, USERS_INDEXES, open_sqlite_users, rate, spread_row

LOOKUP = "SELECT * FROM users WHERE email = ?"
RANGE = "SELECT id, name, age FROM users WHERE age >= ? AND age < ? ORDER BY age LIMIT 20"
NEWEST = "SELECT id, name, age FROM users WHERE age >= ? ORDER BY age DESC LIMIT 20"
ORDERED = "SELECT * FROM users ORDER BY score"


def build_quill(path, n_rows):
    db = Database.open(path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    batch = 50_000
    for start in range(0, n_rows, batch):
        with db.transaction():
            for i in range(start, min(n_rows, start + batch)):
                db.insert("users", spread_row(i))


def build_sqlite(path, n_rows):
    conn = open_sqlite_users(path, durable=False)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("BEGIN")
    conn.executemany(SQLITE_INSERT, (spread_row(i) for i in range(n_rows)))
    conn.execute("COMMIT")
    conn.close()


def statements(cursor, n_rows):
    """The measured statements on a DB-API cursor, as functions of a step."""
    def lookup(i):
        cursor.execute(LOOKUP, (f"user{(i * 7) % n_rows}@example.org",))
        return cursor.fetchall()

    def age_range(i):
        low = (i * 13) % 990
        cursor.execute(RANGE, (low, low + 10))
        return cursor.fetchall()

    def newest(i):
        cursor.execute(NEWEST, ((i * 13) % 990,))
        return cursor.fetchall()

    def ordered(_i):
        cursor.execute(ORDERED)
        return cursor.fetchall()

    return {"lookup (unique index)": lookup, "range + order + limit 20": age_range,
            "range + order desc + limit 20": newest, "ordered, every row": ordered}


def check_same_answers(quill, lite, n_rows):
    q = statements(quill, n_rows)
    s = statements(lite, n_rows)
    for name in q:
        for i in (0, 1, 17):
            a, b = q[name](i), s[name](i)
            if name.startswith("ordered"):
                # Ties in score break differently; the scores agree.
                a, b = [r[4] for r in a], [r[4] for r in b]
            elif name.startswith("range"):
                a, b = [r[2] for r in a], [r[2] for r in b]
            assert a == b, (name, i, a[:3], b[:3])


def memory_kib():
    """(current, peak) resident memory of this process in KiB."""
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def stream_child(path):
    """Runs in a fresh process: the ordered statement streamed with fetchmany."""
    conn = dbapi.connect(path)
    cursor = conn.cursor()
    # Opening replays the log and may peak above what it keeps: the peak is
    # reset here (Linux: "5" to clear_refs), so it shows the statement alone.
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        reset = True
    except OSError:
        reset = False
    before, peak_before = memory_kib()
    start = time.perf_counter()
    cursor.execute(ORDERED)
    count = 0
    last = None
    while True:
        rows = cursor.fetchmany(1000)
        if not rows:
            break
        count += len(rows)
        assert last is None or last <= rows[0][4]
        last = rows[-1][4]
    elapsed = time.perf_counter() - start
    _, peak = memory_kib()
    print(json.dumps({"rows": count, "seconds": elapsed, "rss_before_kib": before,
                      "peak_before_kib": peak_before, "peak_after_kib": peak,
                      "peak_reset": reset}))


def measure_rss(directory, n_rows):
    path = os.path.join(directory, f"rss{n_rows}.qdb")
    start = time.perf_counter()
    build_quill(path, n_rows)
    print(f"\nbuilt {n_rows:,} rows in {time.perf_counter() - start:.1f} s")
    out = subprocess.run([sys.executable, __file__, "--stream-child", path],
                         check=True, capture_output=True, text=True).stdout
    result = json.loads(out)
    growth = result["peak_after_kib"] - result["rss_before_kib"]
    if not result["peak_reset"]:
        print("  (the peak could not be reset: it may include the open's own peak)")
    print(f"ORDER BY score over {result['rows']:,} rows streamed with fetchmany(1000): "
          f"{result['seconds']:.2f} s")
    print(f"  resident before the statement {result['rss_before_kib'] / 1024:,.1f} MiB "
          f"(the database in memory), peak after {result['peak_after_kib'] / 1024:,.1f} MiB: "
          f"the statement added at most {growth / 1024:,.1f} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5,
                        help="interleaved rounds; medians are reported")
    parser.add_argument("--seconds", type=float, default=1.0,
                        help="time per statement, engine and round")
    parser.add_argument("--dir", default=None, help="folder for the files (default: a temp dir)")
    parser.add_argument("--rss-rows", type=int, default=1_000_000)
    parser.add_argument("--stream-child", metavar="PATH", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.stream_child:
        stream_child(args.stream_child)
        return

    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        quill_path = os.path.join(directory, "bench.qdb")
        lite_path = os.path.join(directory, "bench.sqlite")
        build_quill(quill_path, args.rows)
        build_sqlite(lite_path, args.rows)
        quill = dbapi.connect(quill_path).cursor()
        lite_conn = sqlite3.connect(lite_path)
        lite = lite_conn.cursor()
        check_same_answers(quill, lite, args.rows)

        engines = {"quillstore": statements(quill, args.rows),
                   "sqlite3 WAL file": statements(lite, args.rows)}
        names = list(engines["quillstore"])
        results = {name: {e: [] for e in engines} for name in names}
        for _ in range(args.rounds):
            for name in names:
                for engine, fns in engines.items():
                    results[name][engine].append(rate(fns[name], args.seconds))

        print(f"{args.rows:,} rows; statements per second, medians of {args.rounds} "
              f"interleaved rounds")
        print(f"{'statement':<32}{'quillstore':>14}{'sqlite3 WAL':>14}{'ratio':>9}")
        for name in names:
            q = statistics.median(results[name]["quillstore"])
            s = statistics.median(results[name]["sqlite3 WAL file"])
            print(f"{name:<32}{q:>14,.1f}{s:>14,.1f}{q / s:>8.2f}x")
        lite_conn.close()

        if args.rss_rows > 0:
            measure_rss(directory, args.rss_rows)


if __name__ == "__main__":
    main()
