"""Rows read back as dicts: member names are reused between rows, so rows of
collections whose names differ, or sit at other positions, must still come
back with their own keys and values, and reading must not leak."""
import gc
import sys

from conftest import fields_json
from quillstore import Database


def test_interleaved_collections_keep_their_own_names():
    db = Database.open_in_memory()
    db.register_collection("a", fields_json(("id", "int64"), ("x", "string"), ("y", "int64")), "id")
    # Same positions, other names; then one name shared at another position.
    db.register_collection("b", fields_json(("id", "int64"), ("\u00e9t\u00e9", "string"),
                                            ("z", {"optional": "int64"})), "id")
    db.register_collection("c", fields_json(("id", "int64"), ("a", "bool"), ("x", "float64")), "id")
    db.insert("a", {"id": 1, "x": "one", "y": 2})
    db.insert("b", {"id": 1, "\u00e9t\u00e9": "summer", "z": None})
    db.insert("c", {"id": 1, "a": True, "x": 0.5})
    for _ in range(3):
        assert db.get("a", 1) == {"id": 1, "x": "one", "y": 2}
        assert list(db.get("b", 1)) == ["id", "z", "\u00e9t\u00e9"]
        assert db.get("b", 1) == {"id": 1, "\u00e9t\u00e9": "summer", "z": None}
        assert list(db.get("c", 1).items()) == [("a", True), ("id", 1), ("x", 0.5)]


def test_nested_members_and_lists_come_back_whole():
    db = Database.open_in_memory()
    db.register_collection("n", fields_json(
        ("id", "string"),
        ("doc", {"object": [{"path": ["tags"], "type": {"list": "string"}},
                            {"path": ["inner"], "type": {"object": [
                                {"path": ["deep"], "type": {"optional": "bytes"}}]}}]}),
        ("grid", {"list": {"list": "int64"}}),
    ), "id")
    row = {"id": "k", "doc": {"tags": ["p", "q"], "inner": {"deep": b"\x00\x01"}},
           "grid": [[1, 2], [], [-3]]}
    db.insert("n", row)
    assert db.get("n", "k") == row
    assert db.collection("n").where("id", "k").all(fields=["doc.inner"]) == [
        {"doc": {"inner": {"deep": b"\x00\x01"}}}]


def test_repeated_gets_do_not_leak():
    db = Database.open_in_memory()
    db.register_collection("a", fields_json(("id", "int64"), ("name", "string")), "id")
    db.insert("a", {"id": 1, "name": "n"})
    key = 1
    for _ in range(100):
        db.get("a", key)
    gc.collect()
    refs = sys.getrefcount(key)
    objects = len(gc.get_objects())
    for _ in range(2000):
        db.get("a", key)
    gc.collect()
    assert sys.getrefcount(key) == refs
    assert len(gc.get_objects()) <= objects + 10
