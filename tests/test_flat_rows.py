"""Rows of flat schemas converted straight into their stored form give the
same files, rows and errors as rows converted through the value tree.

A dict holding every field of a flat schema of primitive (or optional
primitive) fields takes the direct conversion; the same dict without its
optional None fields takes the tree conversion. The two must be
indistinguishable: the same exception (class and text) or the same bytes in
the database file.
"""
import json
import math
import os
import tempfile
import uuid

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quillstore import Database
from conftest import fields_json

PRIMITIVES = ["bool", "int64", "uint64", "float64", "string", "bytes", "uuid", "timestamp"]

GOOD = {
    "bool": st.booleans(),
    "int64": st.integers(-(2**63), 2**63 - 1),
    "uint64": st.integers(0, 2**64 - 1),
    "float64": st.floats(allow_nan=True) | st.integers(-(2**53), 2**53),
    "string": st.text(max_size=6),
    "bytes": st.binary(max_size=6) | st.binary(max_size=4).map(bytearray),
    "uuid": st.binary(min_size=16, max_size=16) | st.uuids(),
    "timestamp": st.integers(-(2**63), 2**63 - 1),
}
# Values some fields refuse: wrong types, out of range, None, non-finite.
ODD = st.sampled_from(
    [None, "x", "", 1, -1, 2**64, -(2**63) - 1, 1.5, math.nan, math.inf, True, False, b"ab",
     b"0123456789abcdef", uuid.UUID(int=7), [1], "\ud800"])

CONSTRAINTS = {
    "int64": [{"min_i64": 0}],
    "uint64": [{"max_u64": 2**40}],
    "float64": [{"min_f64": -10.0}, {"max_f64": 10.0}],
    "string": [{"max_length": 3}],
    "bytes": [{"nonempty": True}],
    "timestamp": [{"min_i64": 0}],  # a bound of another kind: refuses every value
}


@st.composite
def schemas(draw):
    """(fields, indexes): key `id`, a few more fields, and the optional `note`."""
    key = draw(st.sampled_from(PRIMITIVES))
    fields = [("id", key)]
    for i in range(draw(st.integers(0, 4))):
        ftype = draw(st.sampled_from(PRIMITIVES))
        spec = {"optional": ftype} if draw(st.booleans()) else ftype
        if draw(st.booleans()) and ftype in CONSTRAINTS:
            fields.append((f"f{i}", spec, CONSTRAINTS[ftype]))
        else:
            fields.append((f"f{i}", spec))
    fields.append(("note", {"optional": "string"}))
    indexes = []
    if len(fields) > 2 and draw(st.booleans()):
        kind = draw(st.sampled_from(["unique", "index"]))
        indexes.append({"name": "by_f0", "path": ["f0"], "kind": kind})
    return fields, indexes


def value_for(draw, spec):
    ftype = spec["optional"] if isinstance(spec, dict) else spec
    pick = draw(st.integers(0, 9))
    if pick == 0:
        return draw(ODD)
    if pick == 1 and isinstance(spec, dict):
        return None
    return draw(GOOD[ftype])


@st.composite
def cases(draw):
    fields, indexes = draw(schemas())
    rows = []
    for _ in range(draw(st.integers(1, 6))):
        row = {f[0]: value_for(draw, f[1]) for f in fields if f[0] != "note"}
        if draw(st.integers(0, 5)) == 0:
            row = dict(reversed(list(row.items())))
        rows.append(row)
    return fields, indexes, rows


def outcome(call):
    try:
        call()
    except Exception as err:  # noqa: BLE001 - the class and text are compared
        return type(err), str(err)
    return None


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(cases())
def test_direct_and_tree_conversion_are_indistinguishable(case):
    fields, indexes, rows = case
    with tempfile.TemporaryDirectory() as directory:
        paths = [os.path.join(directory, name) for name in ("direct.qdb", "tree.qdb")]
        dbs = [Database.open(path) for path in paths]
        for db in dbs:
            db.register_collection("c", fields_json(*fields), "id", json.dumps(indexes))
        direct_rows = [dict(row, note=None) for row in rows]
        # Many rows as one group, then each row on its own.
        results = [outcome(lambda db=db, batch=batch: db.insert_many("c", batch))
                   for db, batch in zip(dbs, (direct_rows, rows))]
        assert results[0] == results[1]
        for direct, tree in zip(direct_rows, rows):
            assert outcome(lambda: dbs[0].insert("c", direct)) == outcome(
                lambda: dbs[1].insert("c", tree))
        for db in dbs:
            db.close()
        assert file_bytes(paths[0]) == file_bytes(paths[1])
