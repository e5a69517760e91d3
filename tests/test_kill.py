"""A writer process killed with SIGKILL at random moments, over and over, on
one database file.

The child (`kill_child.py`) writes in a loop and reports every write before it
starts and after it returns. After each kill the file is opened writable (which
cuts a torn tail), then read-only in strict recovery, and both must hold
exactly the acknowledged writes, plus possibly the one write or transaction in
flight, whole or not at all. The next child carries on from that file.
A second test kills children on new files just after they start the open,
while it may still be creating the file or registering the collection.

Everything random comes from seeded generators, and any moment of the kill is
a moment a correct engine survives. Run longer with

    QS_KILL_ROUNDS=3000 python3 -m pytest tests/test_kill.py
"""
import os
import random
import subprocess
import sys
import time

from quillstore import Database

from kill_layout import EMAILS, NAME

ROUNDS = int(os.environ.get("QS_KILL_ROUNDS", "120"))
CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kill_child.py")


def parse_writes(text):
    """[(kind, key, row-or-None)] of a `pending`/`ack` description."""
    if text in ("checkpoint", "compact", "register"):
        return []
    if text.startswith("txn "):
        parts = text[len("txn "):].split(" | ")
    else:
        parts = [text]
    writes = []
    for part in parts:
        words = part.split(" ")
        if words[0] == "insert":
            key = int(words[1])
            writes.append((key, {"id": key, "val": words[2], "email": words[3]}))
        else:
            assert words[0] == "delete", part
            writes.append((int(words[1]), None))
    return writes


def apply(model, text):
    after = dict(model)
    for key, row in parse_writes(text):
        if row is None:
            after.pop(key, None)
        else:
            after[key] = row
    return after


def read_state(db):
    """(rows by key, email -> keys found through the unique index), or None
    when the collection does not exist."""
    if NAME not in db.collection_names():
        return None
    items = db.collection(NAME)
    rows = {row["id"]: row for row in items.all()}
    by_email = {}
    for email in EMAILS:
        found = sorted(row["id"] for row in items.where("email", email).all())
        if found:
            by_email[email] = found
    return rows, by_email


def expected_state(model):
    if model is None:
        return None
    return dict(model), {row["email"]: [key] for key, row in model.items()}


def run_child(path, seed, rng, err_path, startup_share):
    """Start a child, kill it at a random moment and return its complete
    stdout lines (a last line cut short by the kill is dropped)."""
    with open(err_path, "w+") as err:
        child = subprocess.Popen(
            [sys.executable, CHILD, path, str(seed)],
            stdout=subprocess.PIPE, stderr=err, text=True)
        try:
            head = []
            during_open = rng.random() < startup_share
            # A kill during start-up lands in the open (which may be creating
            # the file) or the collection's registration.
            awaited = "opening\n" if during_open else "ready\n"
            while True:
                line = child.stdout.readline()
                head.append(line)
                if not line or line == awaited:
                    break
            time.sleep(rng.uniform(0.0, 0.003) if during_open else rng.uniform(0.01, 0.15))
            child.kill()
            # One reader from the start: the buffered readline above may hold
            # more than the lines it returned.
            out = child.stdout.read()
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        err.seek(0)
        assert child.returncode == -9, (
            f"child seed {seed} ended by itself ({child.returncode}):\n{err.read()}")
    lines = ("".join(head) + out).split("\n")
    return lines[:-1]  # the text after the last newline is cut short or empty


def replay(lines, model):
    """(model after the acknowledged writes, description of the write in
    flight or None, number of acknowledged writes)."""
    pending = None
    acked = 0
    for line in lines:
        if line in ("opening", "ready"):
            continue
        word, _, text = line.partition(" ")
        if word == "pending":
            assert pending is None, f"two pending writes: {pending!r}, {text!r}"
            pending = text
        else:
            assert word == "ack" and text == pending, f"ack {text!r} for {pending!r}"
            if text == "register":
                model = {}
            elif text not in ("checkpoint", "compact"):
                model = apply(model, text)
                acked += 1
            pending = None
    return model, pending, acked


def check_after_kill(path, model, pending, figures):
    """Opens the file writable, then read-only and strict, checks both against
    the model with or without the write in flight and returns the rows found
    (None when the collection does not exist)."""
    allowed = [expected_state(model)]
    if pending == "register":
        allowed.append(expected_state({}))
    elif pending is not None and model is not None:
        allowed.append(expected_state(apply(model, pending)))

    if not os.path.exists(path):
        # Killed before the open created the file: nothing was written.
        assert model is None, figures
        return None
    db = Database.open(path)
    state = read_state(db)
    del db
    assert state in allowed, f"after writable open: {figures}\nfound {state}\nallowed {allowed}"
    # The writable open removed what a killed creation or compaction left
    # beside the file.
    directory, name = os.path.split(path)
    left = [f for f in os.listdir(directory)
            if f.startswith(name + ".") and f.endswith((".tmp", ".bak"))]
    assert not left, f"left beside the database: {left}; {figures}"
    reader = Database.open(path, read_only=True, recovery="strict")
    read_only_state = read_state(reader)
    del reader
    assert read_only_state == state, f"strict read-only open differs: {figures}"
    return None if state is None else state[0]


def test_killed_writer_leaves_exactly_the_acknowledged_state(tmp_path):
    path = str(tmp_path / "kill.qdb")
    rng = random.Random(20261213)
    model = None  # None until the collection's registration is known to be on disk
    kills = acked_total = 0
    for _ in range(ROUNDS):
        lines = run_child(path, rng.randrange(1 << 30), rng, tmp_path / "child.err", 0.1)
        kills += 1
        model, pending, acked = replay(lines, model)
        acked_total += acked
        figures = (f"kill {kills} of {ROUNDS}, {acked_total} acknowledged writes "
                   f"checked, in flight: {pending!r}")
        model = check_after_kill(path, model, pending, figures)
    print(f"{kills} kills, {acked_total} acknowledged writes checked")


def test_kill_while_the_open_creates_the_file(tmp_path):
    rng = random.Random(7)
    for round_no in range(30):
        path = str(tmp_path / f"new{round_no}.qdb")
        lines = run_child(path, round_no, rng, tmp_path / "child.err", 1.0)
        model, pending, _ = replay(lines, None)
        check_after_kill(path, model, pending, f"file {round_no}, in flight: {pending!r}")
