"""Writes to a file database in an endless loop until it is killed.

Arguments: the database path and a seed. Before each write or transaction the
child prints `pending <what>`, and after it returns `ack <what>`, one line each
and flushed, so the parent knows what was acknowledged and what was in flight
when the kill landed. Checkpoints and compactions are announced the same way;
they change no rows, and so is the collection's registration. `opening`
comes just before the open, `ready` after the open and the registration.

`<what>` is `insert <id> <val> <email>`, `delete <id>`, or `txn ` followed by
such writes joined with ` | `.
"""
import random
import sys

from quillstore import Database

from kill_layout import EMAILS, FIELDS, INDEXES, KEYS, NAME


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main(path, seed):
    rng = random.Random(seed)
    say("opening")
    db = Database.open(path)
    if NAME not in db.collection_names():
        say("pending register")
        db.register_collection(NAME, FIELDS, "id", INDEXES)
        say("ack register")
    # What the database holds, kept in step so that every insert picks an
    # email no other row owns and the unique index never refuses it.
    rows = {row["id"]: row for row in db.collection(NAME).all()}
    say("ready")

    def plan_write():
        key = rng.choice(KEYS)
        if rng.random() < 0.3:
            rows.pop(key, None)
            return ("delete", key), f"delete {key}"
        taken = {row["email"] for k, row in rows.items() if k != key}
        email = rng.choice([e for e in EMAILS if e not in taken])
        row = {"id": key, "val": f"v{rng.randrange(1000)}", "email": email}
        rows[key] = row
        return ("insert", row), f"insert {key} {row['val']} {email}"

    def run(write):
        kind, arg = write
        if kind == "delete":
            db.delete(NAME, arg)
        else:
            db.insert(NAME, arg)

    while True:
        roll = rng.random()
        if roll < 0.03:
            say("pending checkpoint")
            db.checkpoint()
            say("ack checkpoint")
        elif roll < 0.06:
            say("pending compact")
            db.compact()
            say("ack compact")
        elif roll < 0.4:
            planned = [plan_write() for _ in range(rng.randint(2, 4))]
            text = "txn " + " | ".join(desc for _, desc in planned)
            say("pending " + text)
            with db.transaction():
                for write, _ in planned:
                    run(write)
            say("ack " + text)
        else:
            write, text = plan_write()
            say("pending " + text)
            run(write)
            say("ack " + text)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
