"""QuillStore queries side by side with the standard library's sqlite3.

    python bench/bench_query.py [--rows N] [--seconds S] [--rounds N] [--dir DIR]

Every engine holds the same N rows (default 100,000) with the same indexes:
a unique index on `email` and a non-unique index on `age` (1,000 distinct
values, so about N / 1,000 rows each). sqlite3 runs twice, in memory and on
a WAL file in DIR; its rows come back as dicts, as QuillStore's do. QuillStore
runs on a file in DIR (reads are served from memory either way). Measured, in
queries per second:

  equality on the unique index (one row),
  equality on the non-unique index (about N / 1,000 rows),
  a range on the non-unique index with a limit of 20,
  a full scan with a selective filter on a field no index covers (one row),
  order by a field no index covers with a limit of 10 (a top-10 of every row).

Each round measures every engine once per query, in turn; the table shows
medians over the rounds and each engine's ratio to QuillStore
(QuillStore's rate divided by the other's: above 1 means QuillStore is faster).
Prints a table; asserts nothing.
"""
import argparse
import os
import statistics
import tempfile

from quillstore import Database

from bench_common import SQLITE_INSERT, USERS_FIELDS, USERS_INDEXES, open_sqlite_users, rate, spread_row

class Quill:
    def __init__(self, directory, rows):
        self.db = Database.open(os.path.join(directory, "bench.qdb"))
        self.db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
        with self.db.transaction():
            for row in rows:
                self.db.insert("users", row)
        self.users = self.db.collection("users")
        # Built once: a Query is immutable and can be run again.
        self.top10 = self.users.gte_where("id", 0).order_by("score", desc=True).limit(10)

    def by_email(self, email):
        return self.users.where("email", email).all()

    def by_age(self, age):
        return self.users.where("age", age).all()

    def age_range(self, low):
        return self.users.gte_where("age", low).lt_where("age", low + 10).limit(20).all()

    def by_name(self, name):
        return self.users.where("name", name).all()

    def top_scores(self):
        return self.top10.all()


class Lite:
    def __init__(self, path, rows):
        self.db = open_sqlite_users(path)
        self.db.execute("BEGIN")
        self.db.executemany(SQLITE_INSERT, rows)
        self.db.execute("COMMIT")
        self.db.row_factory = lambda cur, r: {d[0]: v for d, v in zip(cur.description, r)}

    def by_email(self, email):
        return self.db.execute("SELECT * FROM users WHERE email = ?", (email,)).fetchall()

    def by_age(self, age):
        return self.db.execute("SELECT * FROM users WHERE age = ?", (age,)).fetchall()

    def age_range(self, low):
        return self.db.execute(
            "SELECT * FROM users WHERE age >= ? AND age < ? LIMIT 20", (low, low + 10)
        ).fetchall()

    def by_name(self, name):
        return self.db.execute("SELECT * FROM users WHERE name = ?", (name,)).fetchall()

    def top_scores(self):
        return self.db.execute(
            "SELECT * FROM users WHERE id >= 0 ORDER BY score DESC LIMIT 10"
        ).fetchall()


def queries(n_rows):
    return [
        ("equality, unique index", lambda e, i: e.by_email(f"user{(i * 7) % n_rows}@example.org")),
        ("equality, non-unique index", lambda e, i: e.by_age(i % 1000)),
        ("range + limit 20", lambda e, i: e.age_range(i % 990)),
        ("scan, selective filter", lambda e, i: e.by_name(f"user {(i * 13) % n_rows}")),
        ("order by + limit 10", lambda e, i: e.top_scores()),
    ]


def check_same_answers(engines, n_rows):
    """Every engine returns the same rows for each query (ordered queries in
    the same order), so the rates compare the same work."""
    reference = engines["quillstore"]
    for name, query in queries(n_rows):
        for i in (0, 1, 17):
            want = query(reference, i)
            for other_name, other in engines.items():
                got = query(other, i)
                if name.startswith("order"):
                    same = [r["id"] for r in got] == [r["id"] for r in want]
                elif name.startswith("range"):
                    # A limit without an order may pick any rows of the range.
                    low = i % 990
                    same = len(got) == len(want) and all(low <= r["age"] < low + 10 for r in got)
                else:
                    same = sorted(r["id"] for r in got) == sorted(r["id"] for r in want)
                if not same or len(want) == 0:
                    raise SystemExit(f"{name}: {other_name} differs from quillstore for i={i}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--seconds", type=float, default=0.5, help="time per measurement")
    parser.add_argument("--rounds", type=int, default=5,
                        help="interleaved rounds; medians are reported")
    parser.add_argument("--dir", default=None, help="directory for the file databases")
    args = parser.parse_args()

    rows = [spread_row(i) for i in range(args.rows)]
    with tempfile.TemporaryDirectory(dir=args.dir, prefix="qs-bench-") as directory:
        engines = {
            "quillstore": Quill(directory, rows),
            "sqlite3 memory": Lite(":memory:", rows),
            "sqlite3 WAL file": Lite(os.path.join(directory, "bench.sqlite"), rows),
        }
        check_same_answers(engines, args.rows)
        results = {name: {e: [] for e in engines} for name, _ in queries(args.rows)}
        for _ in range(args.rounds):
            for name, query in queries(args.rows):
                for engine_name, engine in engines.items():
                    results[name][engine_name].append(
                        rate(lambda i, e=engine, q=query: q(e, i), args.seconds, batch=10)
                    )

    print(f"{args.rows:,} rows; queries per second, medians of {args.rounds} interleaved rounds")
    header = f"{'query':<28}" + "".join(f"{e:>18}" for e in engines)
    print(header + f"{'vs sqlite3 memory':>20}{'vs sqlite3 WAL':>17}")
    for name, per_engine in results.items():
        medians = {e: statistics.median(v) for e, v in per_engine.items()}
        q = medians["quillstore"]
        line = f"{name:<28}" + "".join(f"{medians[e]:>18,.0f}" for e in engines)
        line += f"{q / medians['sqlite3 memory']:>19.2f}x{q / medians['sqlite3 WAL file']:>16.2f}x"
        print(line)


if __name__ == "__main__":
    main()
