"""The model layer side by side with the dict API and with sqlite3.

    python bench/bench_models.py [--rows N] [--rounds R]

For a dataclass model and a pydantic model of the same five fields, three
ways of doing the same round trip, all in memory:

  models   quillstore.models: insert instances (one transaction), get each
           row by key as an instance, and where(age == a).all() over every
           age as instances;
  dict     the same operations through Database.insert / get and
           Collection.where(...).all(), with dict rows (no model at all);
  sqlite3  an in-memory sqlite3 table with the same columns and an index on
           age, the instance built by hand from each fetched row (the
           dataclass constructor, or model_validate of a dict).

Each round runs every way once, in turn (interleaved, so drift in machine
load hits all alike); the table shows the median seconds per operation over
all rows and the models column relative to the other two. Asserts nothing.
"""
import argparse
import dataclasses
import json
import sqlite3
import statistics
import time

import pydantic

from quillstore import Database, models

from bench_common import COLUMNS, USERS_FIELDS

AGES = 50


@dataclasses.dataclass
class DcUser:
    __quillstore_primary_key__ = "id"
    __quillstore_collection__ = "users"
    __quillstore_indexes__ = [models.index("age")]
    id: int
    name: str
    email: str
    age: int
    score: float


class PdUser(pydantic.BaseModel):
    __quillstore_primary_key__ = "id"
    __quillstore_collection__ = "users"
    __quillstore_indexes__ = [models.index("age")]
    id: int
    name: str
    email: str
    age: int
    score: float


INDEXES = json.dumps([{"name": "age_idx", "path": ["age"], "kind": "index"}])


def values(i):
    return (i, f"user {i}", f"user{i}@example.org", i % AGES, i * 0.5)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


class ModelWay:
    name = "models"

    def __init__(self, cls, rows):
        self.cls = cls
        self.instances = [cls(**dict(zip(COLUMNS, values(i)))) for i in range(rows)]

    def setup(self):
        self.db = Database.open_in_memory()
        self.users = models.collection(self.db, self.cls)

    def insert(self):
        users = self.users
        with self.db.transaction():
            for obj in self.instances:
                users.insert(obj)

    def get(self):
        users = self.users
        for i in range(len(self.instances)):
            users.get(i)

    def query(self):
        users = self.users
        for age in range(AGES):
            users.where("age", age).all()


class DictWay:
    name = "dict"

    def __init__(self, cls, rows):
        self.rows = [dict(zip(COLUMNS, values(i))) for i in range(rows)]

    def setup(self):
        self.db = Database.open_in_memory()
        self.db.register_collection("users", USERS_FIELDS, "id", INDEXES)

    def insert(self):
        db = self.db
        with db.transaction():
            for row in self.rows:
                db.insert("users", row)

    def get(self):
        db = self.db
        for i in range(len(self.rows)):
            db.get("users", i)

    def query(self):
        users = self.db.collection("users")
        for age in range(AGES):
            users.where("age", age).all()


class SqliteWay:
    name = "sqlite3"

    def __init__(self, cls, rows):
        self.cls = cls
        self.instances = [cls(**dict(zip(COLUMNS, values(i)))) for i in range(rows)]
        if dataclasses.is_dataclass(cls):
            self.build = lambda row: cls(*row)
        else:
            self.build = lambda row: cls.model_validate(dict(zip(COLUMNS, row)))

    def setup(self):
        self.conn = sqlite3.connect(":memory:", isolation_level=None)
        self.conn.execute(
            "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
            "email TEXT NOT NULL, age INTEGER NOT NULL, score REAL NOT NULL)")
        self.conn.execute("CREATE INDEX age_idx ON users (age)")

    def insert(self):
        conn = self.conn
        conn.execute("BEGIN")
        for u in self.instances:
            conn.execute("INSERT INTO users VALUES (?, ?, ?, ?, ?)",
                         (u.id, u.name, u.email, u.age, u.score))
        conn.execute("COMMIT")

    def get(self):
        conn, build = self.conn, self.build
        for i in range(len(self.instances)):
            build(conn.execute("SELECT * FROM users WHERE id = ?", (i,)).fetchone())

    def query(self):
        conn, build = self.conn, self.build
        for age in range(AGES):
            [build(row) for row in conn.execute("SELECT * FROM users WHERE age = ?", (age,))]


OPERATIONS = ("insert", "get", "query")


def run(cls, rows, rounds):
    ways = [ModelWay(cls, rows), DictWay(cls, rows), SqliteWay(cls, rows)]
    times = {(w.name, op): [] for w in ways for op in OPERATIONS}
    for _ in range(rounds):
        for way in ways:
            way.setup()
            for op in OPERATIONS:
                times[(way.name, op)].append(timed(getattr(way, op)))
    return {key: statistics.median(samples) for key, samples in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    print(f"{args.rows} rows, median of {args.rounds} interleaved rounds, seconds")
    print(f"{'model':<10} {'operation':<8} {'models':>8} {'dict':>8} {'sqlite3':>8} "
          f"{'vs dict':>8} {'vs sqlite3':>10}")
    for cls in (DcUser, PdUser):
        medians = run(cls, args.rows, args.rounds)
        kind = "dataclass" if dataclasses.is_dataclass(cls) else "pydantic"
        for op in OPERATIONS:
            m, d, s = (medians[(w, op)] for w in ("models", "dict", "sqlite3"))
            print(f"{kind:<10} {op:<8} {m:8.3f} {d:8.3f} {s:8.3f} {m / d:7.2f}x {m / s:9.2f}x")


if __name__ == "__main__":
    main()
