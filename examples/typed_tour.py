"""QuillStore with types: every surface of the module, checked by mypy --strict.

    python examples/typed_tour.py

Each step runs against an in-memory database or a file in a fresh temporary
directory; `assert_type` lines state what the type checker infers.
"""
from __future__ import annotations

import asyncio
import dataclasses
import datetime
import json
import os
import tempfile
from typing import Annotated, Any, Optional, assert_type

from quillstore import (
    AsyncDatabase,
    Database,
    QuillStoreSchemaError,
    QuillStoreValidationError,
    dbapi,
    models,
)

BOOK_FIELDS = json.dumps([
    {"path": ["isbn"], "type": "string"},
    {"path": ["title"], "type": "string", "constraints": [{"nonempty": True}]},
    {"path": ["year"], "type": "int64", "constraints": [{"min_i64": 1450}]},
    {"path": ["rating"], "type": {"optional": "float64"}},
])
BOOK_INDEXES = json.dumps([{"name": "by_title", "path": ["title"], "kind": "unique"}])


def dict_rows(directory: str) -> str:
    """Rows as dicts in a database file; returns the file's path."""
    path = os.path.join(directory, "library.qdb")
    db = Database.open(path)
    assert_type(db.register_collection("books", BOOK_FIELDS, "isbn", BOOK_INDEXES),
                tuple[int, int])
    db.insert("books", {"isbn": "1", "title": "The Log", "year": 2011, "rating": 4.5})
    db.insert_many("books", ({"isbn": str(i), "title": f"Vol {i}", "year": 2000 + i,
                              "rating": None} for i in range(2, 6)))

    row = db.get("books", "1")
    assert_type(row, Optional[dict[str, Any]])
    assert row is not None and row["title"] == "The Log"

    try:
        db.insert("books", {"isbn": "9", "title": "Too early", "year": 1200, "rating": None})
    except QuillStoreValidationError as err:
        assert_type(err.details, dict[str, str])
        print(f"refused ({err.code}): {err}")

    books = db.collection("books")
    recent = books.gte_where("year", 2003).lt_where(["year"], 2010).order_by("year", desc=True)
    titles = recent.limit(2).all(fields=["title"])
    assert_type(titles, list[dict[str, Any]])
    print("recent titles:", [t["title"] for t in titles])
    print(books.where("title", "The Log").explain().strip())

    with db.transaction():
        db.delete("books", "5")

    plan = db.plan_schema_version("books", BOOK_FIELDS, BOOK_INDEXES)
    print("same schema again:", plan["change"], plan["steps"])
    info = db.recovery_info
    assert_type(info["truncated_bytes"], int)
    db.checkpoint()
    db.close()  # the file is free for the next open at once
    assert db.closed
    with Database.open(path, read_only=True) as reader:  # closed on leaving the block
        print("collections:", reader.collection_names())
    return path


def sql(path: str) -> None:
    """The read-only DB-API adapter over the same file."""
    conn = dbapi.connect(path)
    cur = conn.cursor()
    cur.execute("SELECT title, year FROM books WHERE year >= ? ORDER BY year LIMIT 3", (2003,))
    description = cur.description
    assert description is not None
    print("columns:", [column[0] for column in description])
    first = cur.fetchone()
    assert_type(first, Optional[tuple[Any, ...]])
    print("rows:", [first, *cur.fetchmany(1), *cur.fetchall()])
    cur.close()
    conn.close()


@dataclasses.dataclass
class Reader:
    __quillstore_primary_key__ = "id"
    __quillstore_indexes__ = [models.unique("email"), models.index("joined")]
    id: int
    email: Annotated[str, models.constrained(email=True)]
    name: Annotated[str, models.constrained(min_length=1, max_length=40)]
    joined: datetime.datetime
    nickname: Optional[str] = None


def model_rows() -> None:
    """Dataclass instances in and out."""
    db = Database.open_in_memory()
    readers = models.collection(db, Reader)
    # Generic in the stubs only: at run time the class takes no subscript.
    assert_type(readers, "models.ModelCollection[Reader]")
    joined = datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone.utc)
    readers.insert(Reader(1, "ada@example.com", "Ada", joined))
    readers.insert(Reader(2, "bob@example.com", "Bob", joined, nickname="b"))
    readers.update(2, {"nickname": "bobby"})

    ada = readers.get(1)
    assert_type(ada, Optional[Reader])
    assert ada is not None and ada.joined == joined

    query = readers.where("joined", joined).order_by("name", desc=True).limit(5)
    everyone = query.all()
    assert_type(everyone, list[Reader])
    print("readers:", [(r.name, r.nickname) for r in everyone])
    print("names only:", [r.name for r in query.select("name").all()])

    try:
        models.collection(db, Clash)
    except QuillStoreSchemaError as err:
        print(f"refused ({err.code}): {err.details['variant']}")
    print("adding a field:", models.plan(db, ReaderV2)["change"])
    assert_type(models.apply(db, ReaderV2), int)


@dataclasses.dataclass
class Clash:
    """Claims the readers' collection with another primary key."""
    __quillstore_primary_key__ = "email"
    __quillstore_collection__ = "readers"
    id: int
    email: str


@dataclasses.dataclass
class ReaderV2:
    __quillstore_collection__ = "readers"
    __quillstore_indexes__ = [models.unique("email"), models.index("joined")]
    id: int
    email: Annotated[str, models.constrained(email=True)]
    name: Annotated[str, models.constrained(min_length=1, max_length=40)]
    joined: datetime.datetime
    nickname: Optional[str] = None
    city: Optional[str] = None


async def async_rows() -> None:
    """The asyncio twins: the same calls, awaited."""
    async with await AsyncDatabase.open_in_memory() as db:  # closed on leaving the block
        assert_type(db, AsyncDatabase)
        await tour_async_database(db)
    assert db.closed


async def tour_async_database(db: AsyncDatabase) -> None:
    """Dict rows, a transaction every task joins, and models."""
    await db.register_collection("books", BOOK_FIELDS, "isbn", BOOK_INDEXES)
    async with db.transaction():
        await db.insert("books", {"isbn": "1", "title": "The Log", "year": 2011, "rating": None})
        await db.insert("books", {"isbn": "2", "title": "Replay", "year": 2024, "rating": 4.0})
    rows = await db.collection("books").gte_where("year", 2020).all()
    assert_type(rows, list[dict[str, Any]])
    print("async rows:", rows)

    readers = models.async_collection(db, Reader)
    joined = datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone.utc)
    await readers.insert(Reader(1, "ada@example.com", "Ada", joined))
    found = await readers.where("name", "Ada").all()
    assert_type(found, list[Reader])
    print("async readers:", [r.email for r in found])
    print("async plan:", (await models.async_plan(db, ReaderV2))["steps"])


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="quillstore-") as directory:
        sql(dict_rows(directory))
    model_rows()
    asyncio.run(async_rows())


if __name__ == "__main__":
    main()
