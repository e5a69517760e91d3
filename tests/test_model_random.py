"""Random operations on a file database, checked after every step against a
plain dict model of what the database must hold.

The steps: inserts (replacing an existing key), deletes (also of missing
keys), committed and rolled-back transactions, writes refused by the unique
index, forced schema versions that add an optional field, index rebuilds,
checkpoints, compaction in place, snapshot exports opened as in-memory
databases, and dropping the handle and reopening the file. Every step reads
back the keys it touched; every few steps and after each whole-database step
all rows and a set of indexed queries are compared with the model.

Everything random comes from one `random.Random(seed)`; the seed is in the
test id, and a failure prints the last steps. Replay one seed, or run longer:

    QS_RANDOM_SEEDS=7 python3 -m pytest tests/test_model_random.py
    QS_RANDOM_STEPS=20000 QS_RANDOM_SEEDS=1-8 python3 -m pytest tests/test_model_random.py

QS_RANDOM_SEEDS takes a comma-separated list of seeds and ranges (a-b).
"""
import collections
import json
import os
import random

import pytest

from quillstore import Database, QuillStoreSchemaError

from conftest import fields_json


def seeds_from_env(text, default):
    if not text.strip():
        return default
    seeds = []
    for part in text.split(","):
        low, dash, high = part.strip().partition("-")
        seeds.extend(range(int(low), int(high) + 1) if dash else [int(low)])
    return seeds


STEPS = int(os.environ.get("QS_RANDOM_STEPS", "400"))
SEEDS = seeds_from_env(os.environ.get("QS_RANDOM_SEEDS", ""), [1, 2, 3, 4])
FULL_CHECK_EVERY = 20

NAME = "items"
BASE_FIELDS = [
    ("id", "int64"),
    ("team", "string"),
    ("note", "string"),
    ("email", {"optional": "string"}),
    ("level", {"optional": "int64"}),
]
INDEXES = json.dumps([
    {"name": "by_email", "path": ["email"], "kind": "unique"},
    {"name": "by_team", "path": ["team"], "kind": "index"},
    {"name": "by_level", "path": ["level"], "kind": "index"},
])
KEYS = list(range(-4, 50))
EMAILS = [f"u{i}@x.org" for i in range(60)]
# "abcdefgh" is eight bytes long, the length of an int64 index key.
TEAMS = ["red", "blue", "abcdefgh", "grün"]
LEVELS = list(range(-3, 9))
MAX_ADDED_FIELDS = 4


class Rollback(Exception):
    """Raised inside a transaction block to roll it back."""


class ModelRun:
    def __init__(self, seed, tmp_path):
        self.rng = random.Random(seed)
        self.tmp_path = tmp_path
        self.path = str(tmp_path / "model.qdb")
        self.db = Database.open(self.path)
        self.db.register_collection(NAME, fields_json(*BASE_FIELDS), "id", INDEXES)
        self.rows = {}  # primary key -> the row as last written
        self.added_fields = []  # optional fields added by forced schema versions
        self.history = collections.deque(maxlen=40)

    # --- comparison -------------------------------------------------------

    def normal(self, row):
        """A row as a hashable set of items. A row written before a schema
        version added an optional field may come back with or without that
        member (it is not rewritten until written again), so an absent
        optional member reads as None on both sides."""
        optional = ["email", "level", *self.added_fields]
        return frozenset({**dict.fromkeys(optional), **row}.items())

    def expect_rows(self, got, keep):
        want = collections.Counter(self.normal(r) for r in self.rows.values() if keep(r))
        assert collections.Counter(self.normal(r) for r in got) == want

    def check_keys(self, keys, rows=None):
        rows = self.rows if rows is None else rows
        for key in keys:
            got, want = self.db.get(NAME, key), rows.get(key)
            assert (got is None) == (want is None), f"key {key}: {got!r} != {want!r}"
            if want is not None:
                assert self.normal(got) == self.normal(want), f"key {key}: {got!r} != {want!r}"

    def check_all(self, handle):
        """Every row, and queries on each index, agree with the model."""
        rng, items = self.rng, handle.collection(NAME)
        self.expect_rows(items.all(), lambda r: True)
        email, team = rng.choice(EMAILS), rng.choice(TEAMS)
        low = rng.choice(LEVELS)
        high = low + rng.randrange(1, 5)
        key = rng.choice(KEYS)

        def level(row):
            return row.get("level")

        queries = [
            (items.where("email", email), lambda r: r.get("email") == email),
            (items.where("team", team), lambda r: r["team"] == team),
            (items.where("id", key), lambda r: r["id"] == key),
            (items.gte_where("level", low),
             lambda r: level(r) is not None and level(r) >= low),
            (items.gte_where("level", low).lt_where("level", high),
             lambda r: level(r) is not None and low <= level(r) < high),
            (items.where("team", team).and_where("level", low),
             lambda r: r["team"] == team and level(r) == low),
            (items.where("email", email).or_where(items.where("team", team)),
             lambda r: r.get("email") == email or r["team"] == team),
        ]
        for query, keep in queries:
            self.expect_rows(query.all(), keep)

    # --- writes -----------------------------------------------------------

    def random_row(self):
        rng = self.rng
        row = {"id": rng.choice(KEYS), "team": rng.choice(TEAMS), "note": f"n{rng.randrange(1000)}"}
        if rng.random() < 0.85:
            row["email"] = rng.choice(EMAILS) if rng.random() < 0.85 else None
        if rng.random() < 0.8:
            row["level"] = rng.choice(LEVELS) if rng.random() < 0.9 else None
        for name in self.added_fields:
            if rng.random() < 0.5:
                row[name] = f"x{rng.randrange(100)}"
        return row

    def write(self, rows):
        """One random insert or delete on the database, mirrored in `rows`
        when the database accepts it. Returns the key it touched."""
        if self.rng.random() < 0.3:
            key = self.rng.choice(KEYS)
            self.history.append(f"  delete {key} ({'present' if key in rows else 'missing'})")
            assert self.db.delete(NAME, key) is None
            rows.pop(key, None)
            return key
        row = self.random_row()
        email = row.get("email")
        taken = email is not None and any(
            other["id"] != row["id"] and other.get("email") == email for other in rows.values()
        )
        self.history.append(f"  insert {row!r}{' (email taken)' if taken else ''}")
        if not taken:
            assert self.db.insert(NAME, row) is None
            rows[row["id"]] = row
            return row["id"]
        details = None
        try:
            self.db.insert(NAME, row)
        except QuillStoreSchemaError as error:  # the name is unbound after the block: no cycle
            details = error.details
        assert details == {"variant": "unique_index_violation"}, details
        return row["id"]

    # --- steps ------------------------------------------------------------

    def step_write(self):
        self.check_keys([self.write(self.rows)])

    def step_transaction(self, commit):
        staged, touched = dict(self.rows), set()
        try:
            with self.db.transaction():
                for _ in range(self.rng.randint(1, 4)):
                    key = self.write(staged)
                    touched.add(key)
                    self.check_keys([key], staged)  # the transaction reads its own writes
                if not commit:
                    raise Rollback
        except Rollback:
            pass
        if commit:
            self.rows = staged
        self.check_keys(touched)

    def step_schema_version(self):
        if len(self.added_fields) == MAX_ADDED_FIELDS:
            return self.step_write()
        name = f"added{len(self.added_fields) + 1}"
        fields = [*BASE_FIELDS, *((f, {"optional": "string"}) for f in self.added_fields),
                  (name, {"optional": "string"})]
        version = self.db.register_schema_version(NAME, fields_json(*fields), INDEXES, True)
        assert version == len(self.added_fields) + 2
        self.added_fields.append(name)
        self.check_all(self.db)

    def step_rebuild_indexes(self):
        assert self.db.rebuild_indexes(NAME) is None
        self.check_all(self.db)

    def step_checkpoint(self):
        assert self.db.checkpoint() is None
        self.check_all(self.db)

    def step_compact(self):
        assert self.db.compact() is None
        self.check_all(self.db)

    def step_snapshot(self):
        snapshot_path = str(self.tmp_path / "model.snapshot")
        self.db.export_snapshot(snapshot_path)
        snapshot = Database.open_snapshot(snapshot_path)
        self.check_all(snapshot)
        del snapshot
        self.check_all(self.db)

    def step_reopen(self):
        # The handle must go with its last reference, locks included, or the
        # open below fails.
        del self.db
        self.db = Database.open(self.path)
        assert self.db.recovery_info == {"truncated_bytes": 0, "truncate_reason": None}
        self.check_all(self.db)

    STEP_WEIGHTS = [
        ("write", 50),
        ("commit", 8),
        ("rollback", 5),
        ("schema_version", 1),
        ("rebuild_indexes", 2),
        ("checkpoint", 2),
        ("compact", 2),
        ("snapshot", 2),
        ("reopen", 3),
    ]

    def step(self, number):
        names, weights = zip(*self.STEP_WEIGHTS)
        name = self.rng.choices(names, weights)[0]
        self.history.append(f"step {number}: {name}")
        if name == "commit" or name == "rollback":
            self.step_transaction(commit=name == "commit")
        else:
            getattr(self, f"step_{name}")()
        if number % FULL_CHECK_EVERY == FULL_CHECK_EVERY - 1:
            self.check_all(self.db)


@pytest.mark.parametrize("seed", SEEDS, ids=lambda seed: f"seed={seed}")
def test_database_follows_the_model(seed, tmp_path):
    run = ModelRun(seed, tmp_path)
    try:
        for number in range(STEPS):
            run.step(number)
        run.step_reopen()
    except BaseException:
        print(f"seed {seed}; the last steps before the failure:", *run.history, sep="\n")
        raise
