"""QuillStore in a few steps: a typed collection in a database file.

    python examples/quickstart.py [database file]

Without an argument the database goes to a fresh temporary directory.
"""
import json
import os
import sys
import tempfile
import uuid
from typing import Any, Optional

import quillstore
from quillstore import Database, QuillStoreValidationError

BOOK_FIELDS = json.dumps([
    {"path": ["isbn"], "type": "string"},
    {"path": ["title"], "type": "string", "constraints": [{"nonempty": True}]},
    {"path": ["year"], "type": "int64", "constraints": [{"min_i64": 1450}]},
    {"path": ["tags"], "type": {"list": "string"}},
    {"path": ["copy_id"], "type": "uuid"},
    {"path": ["rating"], "type": {"optional": "float64"}},
])
BOOK_INDEXES = json.dumps([{"name": "by_title", "path": ["title"], "kind": "unique"}])


def show(label: str, row: Optional[dict[str, Any]]) -> None:
    if row is None:
        print(f"  {label}: (no such book)")
        return
    rating = "unrated" if row["rating"] is None else f"{row['rating']:.1f}/5"
    tags = ", ".join(row["tags"]) or "no tags"
    print(f"  {label}: {row['title']} ({row['year']}) [{tags}], {rating}")


def main() -> None:
    arg = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] else None
    path = arg or os.path.join(tempfile.mkdtemp(prefix="quillstore-"), "library.qdb")
    print(f"quillstore {quillstore.__version__}, database file {path}\n")

    db = Database.open(path)
    if "books" not in db.collection_names():
        collection_id, version = db.register_collection("books", BOOK_FIELDS, "isbn", BOOK_INDEXES)
        print(f"Registered collection 'books' (id {collection_id}, schema version {version}).")

    print("Inserting three books, one at a time (each insert is durable on return):")
    books = [
        {"isbn": "9780000000011", "title": "The Log", "year": 2011, "tags": ["storage"],
         "copy_id": uuid.uuid4(), "rating": 4.5},
        {"isbn": "9780000000028", "title": "Checkpoints", "year": 2019, "tags": [],
         "copy_id": uuid.uuid4(), "rating": None},
        {"isbn": "9780000000035", "title": "Superblocks", "year": 2023,
         "tags": ["storage", "format"], "copy_id": uuid.uuid4(), "rating": 3.0},
    ]
    for book in books:
        db.insert("books", book)
    show("get 9780000000011", db.get("books", "9780000000011"))

    print("\nRows are checked against the schema:")
    try:
        db.insert("books", {"isbn": "9780000000099", "title": "Too early", "year": 1200, "tags": [],
                            "copy_id": uuid.uuid4(), "rating": None})
    except QuillStoreValidationError as err:
        print(f"  refused: {err} (code {err.code!r}, details {err.details})")

    print("\nDeleting 'Checkpoints':")
    db.delete("books", "9780000000028")
    show("get 9780000000028", db.get("books", "9780000000028"))

    print("\nA transaction: both changes or neither.")
    with db.transaction():
        db.insert("books", {**books[0], "rating": 5.0})
        db.insert("books", {"isbn": "9780000000042", "title": "Replay", "year": 2024,
                            "tags": ["recovery"], "copy_id": uuid.uuid4(), "rating": 4.0})
    try:
        with db.transaction():
            db.delete("books", "9780000000042")
            raise RuntimeError("changed my mind")
    except RuntimeError as err:
        print(f"  second transaction rolled back ({err}); 'Replay' is still there:")
    show("get 9780000000042", db.get("books", "9780000000042"))

    print("\nQueries: built step by step, planned over the indexes, run in memory.")
    recent = db.collection("books").gte_where("year", 2015).order_by("year", desc=True)
    for row in recent.all():
        show("year >= 2015", row)
    by_title = db.collection("books").where("title", "The Log")
    print("  " + by_title.explain().rstrip().replace("\n", "\n  "))
    print(f"  titles only: {by_title.all(fields=['title'])}")

    db.checkpoint()
    print("\nCheckpoint written; the next open replays only what follows it.")

    db.close()  # the file and its locks are released; the queries refuse from now on
    with Database.open(path) as reopened:  # closed again on leaving the block
        print(f"\nReopened {reopened.path()}: collections {reopened.collection_names()}, "
              f"recovery {reopened.recovery_info}")
        for isbn in ("9780000000011", "9780000000028", "9780000000035", "9780000000042"):
            show(isbn, reopened.get("books", isbn))


if __name__ == "__main__":
    main()
