"""One writer thread, several reader threads on the same handle, and readers
on a read-only handle attached to the writer, all at once for a bounded time.

Every row a reader sees must be one the writer wrote for that key (never a
torn, mixed, rolled-back or older-than-already-seen row), and after
everything is dropped the file reopens to exactly what the writer had
acknowledged. QS_STRESS_SECONDS makes a run longer by hand."""
import os
import random
import sys
import threading
import time

from quillstore import Database, QuillStoreSchemaError

from conftest import fields_json

SECONDS = float(os.environ.get("QS_STRESS_SECONDS", "2"))
KEYS = 48
READERS = 3
ATTACHED_READERS = 2
BLOCKED = (
    "operation blocked: a transaction is open on this database handle; "
    "finish or roll back the transaction first"
)
FIELDS = fields_json(
    ("id", "int64"),
    ("v", "string"),
    ("seq", "int64"),
    ("payload", {"list": "int64"}),
    ("blob", "bytes"),
)
INDEXES = '[{"name": "by_v", "path": ["v"], "kind": "unique"}]'
EXTRA_FIELDS = fields_json(("k", "string"))


def make_row(key, seq):
    """Every field derives from (key, seq), so a mixed row shows."""
    return {
        "id": key,
        "v": f"{key}-{seq}",
        "seq": seq,
        "payload": [seq] * (seq % 7),
        "blob": seq.to_bytes(8, "little") * (1 + seq % 3),
    }


def check_row(key, row, last_seq):
    """Raises when `row` is not a whole row the writer could have written for
    `key`, or is older than the newest one this reader already saw."""
    if row is None:
        return last_seq
    seq = row["seq"]
    if row != make_row(key, seq):
        raise AssertionError(f"torn or mixed row for {key}: {row!r}")
    if seq < last_seq:
        raise AssertionError(f"key {key} went back from seq {last_seq} to {seq}")
    return seq


class Writer:
    """The only writer. `model` is what it has had acknowledged; `written`
    holds every seq whose write was attempted to commit (published before
    the call, so a reader never sees a value the writer has not recorded)."""

    def __init__(self, db, rng):
        self.db = db
        self.rng = rng
        self.model = {}
        self.written = {k: set() for k in range(KEYS)}
        self.rolled_back = set()
        self.seq = 0
        self.counts = {"insert": 0, "delete": 0, "commit": 0, "rollback": 0, "refused": 0,
                       "checkpoint": 0, "compact": 0}

    def next_row(self, key):
        self.seq += 1
        return make_row(key, self.seq)

    def insert(self, key):
        row = self.next_row(key)
        self.written[key].add(row["seq"])
        self.db.insert("items", row)
        self.model[key] = row
        self.counts["insert"] += 1

    def delete(self, key):
        self.db.delete("items", key)
        self.model.pop(key, None)
        self.counts["delete"] += 1

    def duplicate_v(self):
        """A write the unique index refuses changes nothing."""
        if not self.model:
            return
        taken = self.rng.choice(sorted(self.model))
        other = (taken + 1) % KEYS
        row = {**self.next_row(other), "v": self.model[taken]["v"]}
        try:
            self.db.insert("items", row)
        except QuillStoreSchemaError as e:
            assert e.details["variant"] == "unique_index_violation"
            self.counts["refused"] += 1
        else:
            raise AssertionError("duplicate v was accepted")

    def transaction(self):
        staged = []
        rollback = self.rng.random() < 0.3
        try:
            with self.db.transaction():
                for _ in range(self.rng.randint(1, 4)):
                    key = self.rng.randrange(KEYS)
                    if self.rng.random() < 0.25:
                        self.db.delete("items", key)
                        staged.append((key, None))
                    else:
                        row = self.next_row(key)
                        self.db.insert("items", row)
                        staged.append((key, row))
                    time.sleep(0)  # let readers run into the open transaction
                if rollback:
                    raise KeyError("roll back")
                for key, row in staged:
                    if row is not None:
                        self.written[key].add(row["seq"])
        except KeyError:
            self.rolled_back.update(row["seq"] for _, row in staged if row is not None)
            self.counts["rollback"] += 1
            return
        for key, row in staged:
            if row is None:
                self.model.pop(key, None)
            else:
                self.model[key] = row
        self.counts["commit"] += 1

    def step(self, compact_now):
        r = self.rng.random()
        key = self.rng.randrange(KEYS)
        if compact_now:
            self.db.compact()
            self.counts["compact"] += 1
        elif r < 0.45:
            self.insert(key)
        elif r < 0.6:
            self.delete(key)
        elif r < 0.85:
            self.transaction()
        elif r < 0.9:
            self.duplicate_v()
        elif r < 0.93:
            self.db.checkpoint()
            self.counts["checkpoint"] += 1
        else:
            self.db.get("items", key)


def reader(db, writer, stop, errors, stats, rng, expect_blocked):
    last_seq = {}
    try:
        while not stop.is_set():
            key = rng.randrange(KEYS)
            try:
                if rng.random() < 0.2:
                    names = db.collection_names()
                    if names not in (["items"], ["extra", "items"]):
                        raise AssertionError(f"collection names {names!r}")
                else:
                    row = db.get("items", key)
                    last_seq[key] = check_row(key, row, last_seq.get(key, -1))
                    if row is not None:
                        seq = row["seq"]
                        if seq in writer.rolled_back or seq not in writer.written[key]:
                            raise AssertionError(f"row {row!r} was never committed")
                stats["reads"] += 1
            except RuntimeError as e:
                if not expect_blocked or str(e) != BLOCKED:
                    raise
                stats["blocked"] += 1
    except BaseException as e:  # reported by the main thread
        errors.append(e)
        stop.set()


def test_concurrent_readers_and_an_attached_handle_see_only_committed_rows(db_path):
    rng = random.Random(20240611)
    db = Database.open(db_path)
    db.register_collection("items", FIELDS, "id", INDEXES)
    writer = Writer(db, rng)
    for key in range(0, KEYS, 2):
        writer.insert(key)
    attached = Database.open(db_path, read_only=True)

    stop = threading.Event()
    errors = []
    stats = []
    threads = []
    for i in range(READERS + ATTACHED_READERS):
        on_writer = i < READERS
        stats.append({"reads": 0, "blocked": 0, "on_writer": on_writer})
        threads.append(threading.Thread(
            target=reader,
            args=(db if on_writer else attached, writer, stop, errors, stats[-1],
                  random.Random(i), on_writer),
        ))

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for t in threads:
            t.start()
        deadline = time.monotonic() + SECONDS
        compact_at = time.monotonic() + SECONDS / 2
        extra_at = time.monotonic() + SECONDS / 3
        steps = 0
        while time.monotonic() < deadline and not stop.is_set():
            compact_now = compact_at is not None and time.monotonic() >= compact_at
            if extra_at is not None and time.monotonic() >= extra_at:
                db.register_collection("extra", EXTRA_FIELDS, "k")
                extra_at = None
            writer.step(compact_now)
            if compact_now:
                compact_at = None
            steps += 1
            if steps % 64 == 0:
                # Between writes, the attached handle and one attached just
                # now both hold exactly what the writer acknowledged.
                expected = {k: writer.model.get(k) for k in range(KEYS)}
                late = Database.open(db_path, read_only=True)
                for handle in (attached, late):
                    assert {k: handle.get("items", k) for k in range(KEYS)} == expected
                del late
    finally:
        stop.set()
        for t in threads:
            t.join()
        sys.setswitchinterval(old_interval)
    if errors:
        raise errors[0]

    expected = {k: writer.model.get(k) for k in range(KEYS)}
    # The attached handle ends on the writer's last published state.
    assert {k: attached.get("items", k) for k in range(KEYS)} == expected
    assert attached.collection_names() == ["extra", "items"]
    assert all(s["reads"] > 0 for s in stats), stats
    assert writer.counts["commit"] > 0 and writer.counts["rollback"] > 0, writer.counts
    assert writer.counts["compact"] == 1, writer.counts

    writer.db = None
    del attached, db
    reopened = Database.open(db_path)
    assert reopened.recovery_info == {"truncated_bytes": 0, "truncate_reason": None}
    assert reopened.collection_names() == ["extra", "items"]
    assert {k: reopened.get("items", k) for k in range(KEYS)} == expected
