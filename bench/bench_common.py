"""What the Python benchmarks share: the users table they measure, as a
QuillStore collection and as the same sqlite3 table, its rows, and a timer
that gives calls per second."""
import json
import sqlite3
import time

# {id int64 primary key, name, email (unique index), age (index), score}.
USERS_FIELDS = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["email"], "type": "string"},
    {"path": ["age"], "type": "int64"},
    {"path": ["score"], "type": "float64"},
])
USERS_INDEXES = json.dumps([
    {"name": "by_email", "path": ["email"], "kind": "unique"},
    {"name": "by_age", "path": ["age"], "kind": "index"},
])
COLUMNS = ("id", "name", "email", "age", "score")
SQLITE_INSERT = "INSERT INTO users VALUES (:id, :name, :email, :age, :score)"


def spread_row(i):
    """Row i with ages over 0..999 and scores scattered over the key order,
    for queries whose selectivity should not follow the primary key."""
    return {
        "id": i,
        "name": f"user {i}",
        "email": f"user{i}@example.org",
        "age": (i * 7919) % 1000,
        "score": ((i * 104729) % 1_000_003) * 0.5,
    }


def open_sqlite_users(path, *, durable=True, indexes=True, dict_rows=False):
    """An autocommit sqlite3 connection to `path` holding an empty users
    table: WAL with synchronous=FULL when `durable` (and not in memory), the
    unique email and age indexes when `indexes`, rows as dicts when
    `dict_rows`."""
    db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    if durable and path != ":memory:":
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=FULL")
    db.execute(
        "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
        "email TEXT NOT NULL, age INTEGER NOT NULL, score REAL NOT NULL)")
    if indexes:
        db.execute("CREATE UNIQUE INDEX by_email ON users (email)")
        db.execute("CREATE INDEX by_age ON users (age)")
    if dict_rows:
        db.row_factory = lambda cur, r: {d[0]: v for d, v in zip(cur.description, r)}
    return db


def rate(fn, seconds, *, batch=1, limit=None):
    """Calls fn(i) for i = 0, 1, ... for about `seconds` (at most `limit`
    calls), looking at the clock every `batch` calls; returns calls per
    second."""
    n = 0
    start = time.perf_counter()
    deadline = start + seconds
    while True:
        for _ in range(batch):
            if limit is not None and n >= limit:
                return n / (time.perf_counter() - start)
            fn(n)
            n += 1
        now = time.perf_counter()
        if now >= deadline:
            return n / (now - start)
