import json

import pytest

from quillstore import Database


def fields_json(*fields):
    """fields_json text from (path, type[, constraints]) tuples; a str path is one segment."""
    out = []
    for spec in fields:
        path, ftype = spec[0], spec[1]
        entry = {"path": [path] if isinstance(path, str) else list(path), "type": ftype}
        if len(spec) > 2:
            entry["constraints"] = spec[2]
        out.append(entry)
    return json.dumps(out)


USERS_FIELDS = fields_json(
    ("id", "int64"),
    ("name", "string"),
    ("age", {"optional": "int64"}),
)


@pytest.fixture
def db():
    """An in-memory database with a `users` collection (id, name, optional age)."""
    database = Database.open_in_memory()
    database.register_collection("users", USERS_FIELDS, "id")
    return database


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "test.qdb")


def one_field_db(ftype, name="v"):
    """An in-memory database with collection `c`: int64 key `id` and one field `name`."""
    database = Database.open_in_memory()
    database.register_collection("c", fields_json(("id", "int64"), (name, ftype)), "id")
    return database
