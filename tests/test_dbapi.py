"""The read-only DB-API adapter: connect, Connection and Cursor over the SQL
SELECT subset."""
import datetime
import json
import subprocess
import sys
import textwrap
import uuid

import pytest

import quillstore
from quillstore import Database, QuillStoreQueryError, QuillStoreSchemaError, dbapi

from conftest import fields_json

PEOPLE_FIELDS = fields_json(
    ("id", "int64"),
    ("name", "string"),
    ("age", {"optional": "int64"}),
    ("role", {"enum": ["admin", "user"]}),
    ("level", {"optional": {"optional": {"enum": ["low", "high"]}}}),
    ("tags", {"list": "string"}),
    (["address", "city"], {"optional": "string"}),
    (["address", "zip"], {"optional": "string"}),
)
PEOPLE_INDEXES = json.dumps([{"name": "by_age", "path": ["age"], "kind": "index"}])
PEOPLE = [
    {"id": 1, "name": "ann", "age": 30, "role": "admin", "level": "high", "tags": ["a"],
     "address": {"city": "Oslo", "zip": "0150"}},
    {"id": 2, "name": "bob", "age": 25, "role": "user", "level": None, "tags": [],
     "address": {"city": "Bergen", "zip": None}},
    {"id": 3, "name": "cy", "age": None, "role": "user", "level": "low", "tags": [],
     "address": {"city": None, "zip": None}},
    {"id": 4, "name": "di", "age": 30, "role": "user", "level": "low", "tags": ["b", "c"],
     "address": {"city": "Oslo", "zip": None}},
    {"id": 5, "name": "ed", "age": 41, "role": "admin", "level": None, "tags": [],
     "address": {"city": None, "zip": None}},
]


@pytest.fixture
def people_path(tmp_path):
    path = str(tmp_path / "people.qdb")
    db = Database.open(path)
    db.register_collection("people", PEOPLE_FIELDS, "id", PEOPLE_INDEXES)
    for row in PEOPLE:
        db.insert("people", row)
    return path


@pytest.fixture
def cur(people_path):
    return dbapi.connect(people_path).cursor()


def run(cursor, sql, params=None):
    cursor.execute(sql, params)
    return cursor.fetchall()


def numbers_db(path, count):
    """A file database with collection `n`: `id` 0..count-1 and `k` = id % 7."""
    db = Database.open(path)
    db.register_collection("n", fields_json(("id", "int64"), ("k", "int64")), "id")
    with db.transaction():
        for i in range(count):
            db.insert("n", {"id": i, "k": i % 7})
    return db


# ---- The module's surface ---------------------------------------------------------


def test_module_surface_and_signatures():
    assert quillstore.__all__[-1] == "dbapi"
    assert dbapi.__name__ == "dbapi"
    assert "dbapi" not in sys.modules and "quillstore.dbapi" not in sys.modules
    assert [n for n in vars(dbapi) if not n.startswith("__")] == ["connect", "Connection", "Cursor"]
    expected = {
        dbapi.connect: "(path)",
        dbapi.Connection.cursor: "($self)",
        dbapi.Connection.close: "($self)",
        dbapi.Connection.commit: "($self)",
        dbapi.Connection.rollback: "($self)",
        dbapi.Cursor.execute: "($self, sql, params=None)",
        dbapi.Cursor.fetchone: "($self)",
        dbapi.Cursor.fetchmany: "($self, size=1)",
        dbapi.Cursor.fetchall: "($self)",
        dbapi.Cursor.close: "($self)",
    }
    for function, signature in expected.items():
        assert function.__text_signature__ == signature, function
    for cls in (dbapi.Connection, dbapi.Cursor):
        assert cls.__doc__ == ""
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError, match=f"cannot create 'builtins.{cls.__name__}' instances"):
            cls()
    public = {n for n in dir(dbapi.Cursor) if not n.startswith("_")}
    assert public == {"description", "execute", "fetchone", "fetchmany", "fetchall", "close"}
    public = {n for n in dir(dbapi.Connection) if not n.startswith("_")}
    assert public == {"cursor", "close", "commit", "rollback"}


def test_connect_argument_and_missing_file(tmp_path):
    with pytest.raises(TypeError):
        dbapi.connect(b"x.qdb")
    with pytest.raises(OSError):
        dbapi.connect(str(tmp_path / "absent.qdb"))
    assert not (tmp_path / "absent.qdb").exists()


# ---- Statements and results -----------------------------------------------------------


def test_description(cur):
    assert cur.description is None
    cur.execute("SELECT name, address.city FROM people")
    assert cur.description == (("name",) + (None,) * 6, ("address.city",) + (None,) * 6)
    cur.execute("select * from people")
    assert [d[0] for d in cur.description] == [
        "id", "name", "age", "role", "level", "tags", "address.city", "address.zip"]
    cur.close()
    assert cur.description is None


@pytest.mark.parametrize("sql, params, expected", [
    ("SELECT id FROM people", None, [(1,), (2,), (3,), (4,), (5,)]),
    ("SELECT id, tags FROM people WHERE age = ?", (30,), [(1, ["a"]), (4, ["b", "c"])]),
    ("SELECT id FROM people WHERE age > ? AND age <= ?", [25, 41], [(1,), (4,), (5,)]),
    ("SELECT id FROM people WHERE age < ? OR name = ? AND age >= ?", (26, "ed", 40),
     [(2,), (5,)]),
    ("SELECT id FROM people WHERE (age < ? OR name = ?) AND age >= ?", (26, "ed", 30), [(5,)]),
    ("SELECT name FROM people WHERE address.city = ?", ("Oslo",), [("ann",), ("di",)]),
    # Rows without a value sort last, ties by the primary key's stored bytes
    # (little-endian for an int64 key); DESC reverses both.
    ("SELECT id, age FROM people ORDER BY age DESC", None,
     [(3, None), (5, 41), (4, 30), (1, 30), (2, 25)]),
    ("SELECT id FROM people ORDER BY age LIMIT 3", None, [(2,), (1,), (4,)]),
    ("SELECT id FROM people WHERE age >= ? ORDER BY name desc LIMIT 2", (0,), [(5,), (4,)]),
    ("SELECT id FROM people LIMIT 0", None, []),
    ("SELECT id FROM people WHERE age = ?", (99,), []),
])
def test_select_results(cur, sql, params, expected):
    assert run(cur, sql, params) == expected


def test_missing_values_read_as_none(cur):
    # cy has no age and no city; a null object member and an absent one alike.
    assert run(cur, "SELECT age, address.city, address.zip FROM people WHERE name = ?",
               ("cy",)) == [(None, None, None)]
    cur.execute("SELECT * FROM people WHERE id = ?", (3,))
    assert cur.fetchone() == (3, "cy", None, "user", "low", [], None, None)


def test_a_non_object_inside_a_column_path(tmp_path):
    # A row written under an older schema holds a string where the current
    # schema declares an object member.
    path = str(tmp_path / "evolved.qdb")
    db = Database.open(path)
    db.register_collection("c", fields_json(("id", "int64"), ("addr", "string")), "id")
    db.insert("c", {"id": 1, "addr": "x"})
    db.register_schema_version(
        "c", fields_json(("id", "int64"), (["addr", "city"], {"optional": "string"})), None,
        force=True)
    # The connection attaches to the writer of this process.
    cur = dbapi.connect(path).cursor()
    # Selected by name, the row is cut down to the column paths first.
    assert run(cur, "SELECT addr.city, id FROM c") == [(None, 1)]
    cur.execute("SELECT * FROM c")
    with pytest.raises(ValueError) as info:
        cur.fetchone()
    assert str(info.value) == "expected dict at path segment 1"


def test_unknown_paths_and_collection(cur):
    cases = [
        ("SELECT nope FROM people", (), 'unknown field path ["nope"]'),
        ("SELECT address FROM people", (), 'unknown field path ["address"]'),
        ("SELECT * FROM people WHERE address.town = ?", ("x",),
         'unknown field path ["address", "town"]'),
        ("SELECT * FROM people ORDER BY address.town", (),
         'unknown field path ["address", "town"]'),
    ]
    for sql, params, message in cases:
        with pytest.raises(ValueError) as info:
            cur.execute(sql, params)
        assert str(info.value) == message
        assert type(info.value) is ValueError
    with pytest.raises(QuillStoreSchemaError):
        cur.execute("SELECT * FROM nobody")


@pytest.mark.parametrize("sql, message", [
    ("SELECT * FROM people;", "unsupported character in SQL: ';'"),
    ("SELECT * FROM people WHERE age = 5", "expected parameter '?'"),
    ("SELECT * FROM people ORDER age", "expected keyword by"),
    ("   ", "expected keyword select"),
    ("SELECT * FROM people LIMIT 1048577", "LIMIT 1048577 exceeds maximum 1048576"),
    ("SELECT * FROM people WHERE " + "(" * 513 + "age = ?" + ")" * 513,
     "query filter nesting depth 513 exceeds maximum 512"),
])
def test_syntax_errors_are_query_errors(cur, sql, message):
    with pytest.raises(QuillStoreQueryError) as info:
        cur.execute(sql)
    assert str(info.value) == "query error: " + message
    assert info.value.code == "query"
    assert info.value.details == {"message": message}


def test_parameter_count_and_kind(cur):
    sql = "SELECT id FROM people WHERE age > ? AND age < ?"
    for params, message in [
        ((1,), "expected 2 SQL parameters, got 1"),
        ([1, 2, 3], "expected 2 SQL parameters, got 3"),
        (None, "expected 2 SQL parameters, got 0"),
        ({"a": 1, "b": 2}, "params must be a tuple or list"),
        ("12", "params must be a tuple or list"),
    ]:
        with pytest.raises(ValueError) as info:
            cur.execute(sql, params)
        assert str(info.value) == message
    with pytest.raises(ValueError, match="^expected 0 SQL parameters, got 1$"):
        cur.execute("SELECT id FROM people", (1,))
    with pytest.raises(TypeError):
        cur.execute(b"SELECT id FROM people")
    assert run(cur, "SELECT id FROM people", []) == run(cur, "SELECT id FROM people", ())


def test_parameters_take_the_compared_field_type(tmp_path):
    path = str(tmp_path / "typed.qdb")
    db = Database.open(path)
    db.register_collection("t", fields_json(
        ("id", "int64"), ("f", "float64"), ("u", {"optional": "uuid"}),
        ("ts", "timestamp"), ("b", "bytes"), ("obj", {"object": [
            {"path": ["x"], "type": "int64"}]})), "id")
    key = uuid.UUID(int=7)
    db.insert("t", {"id": 1, "f": 2.0, "u": key, "ts": 1_000_000, "b": b"\x01", "obj": {"x": 1}})
    del db
    cur = dbapi.connect(path).cursor()
    epoch_plus_1s = datetime.datetime(1970, 1, 1, 0, 0, 1, tzinfo=datetime.timezone.utc)
    for sql, param in [("f = ?", 2), ("u = ?", key), ("u = ?", str(key)), ("ts = ?", epoch_plus_1s),
                       ("b = ?", b"\x01")]:
        assert run(cur, "SELECT id FROM t WHERE " + sql, (param,)) == [(1,)], sql
    with pytest.raises(TypeError):
        cur.execute("SELECT id FROM t WHERE f = ?", ("2.0",))
    with pytest.raises(ValueError, match="uuid must be 16 bytes"):
        cur.execute("SELECT id FROM t WHERE u = ?", (b"short",))
    with pytest.raises(ValueError, match="internal: scalar_from_py called on composite type"):
        cur.execute("SELECT id FROM t WHERE obj = ?", ({"x": 1},))


def test_enum_parameters_bind_as_strings(cur):
    # Plain, optional and doubly optional enum fields all compare as strings.
    assert run(cur, "SELECT id FROM people WHERE role = ?", ("admin",)) == [(1,), (5,)]
    assert run(cur, "SELECT id FROM people WHERE level = ?", ("low",)) == [(3,), (4,)]
    assert run(cur, "SELECT id FROM people WHERE level >= ? AND role = ?",
               ("high", "user")) == [(3,), (4,)]
    assert run(cur, "SELECT id FROM people WHERE role = ?", ("nobody",)) == []
    with pytest.raises(TypeError):
        cur.execute("SELECT id FROM people WHERE level = ?", (1,))


# ---- Fetching ---------------------------------------------------------------------------


def test_fetch_sizes(cur):
    assert cur.fetchone() is None and cur.fetchmany(5) == [] and cur.fetchall() == []
    cur.execute("SELECT id FROM people")
    assert cur.fetchmany(0) == []
    assert cur.fetchmany() == [(1,)]
    assert cur.fetchone() == (2,)
    assert cur.fetchmany(2) == [(3,), (4,)]
    assert cur.fetchmany(10) == [(5,)]
    assert cur.fetchone() is None
    assert cur.fetchmany(3) == [] and cur.fetchall() == []
    cur.execute("SELECT id FROM people")
    assert cur.fetchmany(size=2) == [(1,), (2,)] and cur.fetchall() == [(3,), (4,), (5,)]
    with pytest.raises(ValueError):
        cur.fetchmany(-1)
    with pytest.raises(TypeError):
        cur.fetchmany(1.0)


def test_thousands_of_rows_through_every_fetch(tmp_path):
    path = str(tmp_path / "n.qdb")
    numbers_db(path, 3000)
    cur = dbapi.connect(path).cursor()
    cur.execute("SELECT id FROM n")
    rows = cur.fetchall()
    # A scan yields rows in the order of their stored primary keys.
    assert rows == [(i,) for i in sorted(range(3000), key=lambda i: i.to_bytes(8, "little"))]
    # Ordered through several sorted runs, ties broken by the primary key's
    # stored bytes.
    cur.execute("SELECT k, id FROM n ORDER BY k DESC")
    first = [cur.fetchone(), cur.fetchone()]
    rest = cur.fetchmany(1500) + cur.fetchall()
    expected = sorted(((i % 7, i) for i in range(3000)),
                      key=lambda r: (r[0], r[1].to_bytes(8, "little")), reverse=True)
    assert first + rest == expected
    cur.execute("SELECT id FROM n WHERE k = ? ORDER BY id DESC LIMIT 5", (3,))
    assert cur.fetchall() == [(2999,), (2992,), (2985,), (2978,), (2971,)]


def test_rows_are_read_at_the_first_fetch(people_path):
    writer = Database.open(people_path)
    cur = dbapi.connect(people_path).cursor()
    cur.execute("SELECT id FROM people WHERE age = ?", (30,))
    writer.insert("people", dict(PEOPLE[0], id=6))  # before the first fetch: seen
    assert cur.fetchone() == (1,)
    writer.insert("people", dict(PEOPLE[0], id=7))  # after it: not seen
    assert cur.fetchall() == [(4,), (6,)]
    cur.execute("SELECT id FROM people WHERE age = ?", (30,))
    assert cur.fetchall() == [(1,), (4,), (6,), (7,)]


def test_failed_execute_leaves_the_cursor_as_it_was(cur):
    cur.execute("SELECT id, name FROM people WHERE age >= ? ORDER BY age", (0,))
    assert cur.fetchone() == (2, "bob")
    description = cur.description

    class Index:
        def __index__(self):
            raise ArithmeticError("no index")

    failures = [
        (("SELECT id FROM people WHERE",), QuillStoreQueryError),
        (("SELECT id FROM people WHERE age = ?", ()), ValueError),
        (("SELECT id FROM people WHERE age = ?", {"x": 1}), ValueError),
        (("SELECT nope FROM people",), ValueError),
        (("SELECT id FROM people ORDER BY nope",), ValueError),
        (("SELECT id FROM people WHERE name = ?", (1,)), TypeError),
        (("SELECT id FROM people WHERE age = ?", (Index(),)), ArithmeticError),
        (("SELECT id FROM nobody",), QuillStoreSchemaError),
    ]
    for args, error in failures:
        with pytest.raises(error):
            cur.execute(*args)
        assert cur.description is description
    assert cur.fetchone() == (1, "ann")
    assert cur.fetchall() == [(4, "di"), (5, "ed")]


def test_reentry_from_a_parameter_conversion_is_refused(cur):
    seen = []

    class Reentrant:
        def __index__(self):
            for call in (cur.fetchone, cur.close, lambda: cur.execute("SELECT id FROM people")):
                with pytest.raises(RuntimeError, match="cursor is already in use"):
                    call()
                seen.append(call)
            return 25

    assert run(cur, "SELECT id FROM people WHERE age = ?", (Reentrant(),)) == [(2,)]
    assert len(seen) == 3


# ---- Closing ------------------------------------------------------------------------------


def test_closed_cursor(cur):
    cur.execute("SELECT id FROM people")
    assert cur.close() is None
    assert cur.description is None
    for call in (lambda: cur.execute("SELECT id FROM people"), cur.fetchone, cur.fetchmany,
                 cur.fetchall):
        with pytest.raises(RuntimeError, match="^cursor is closed$"):
            call()
    # A str is checked before the closed state.
    with pytest.raises(TypeError):
        cur.execute(None)
    assert cur.close() is None


def test_closed_connection(people_path):
    conn = dbapi.connect(people_path)
    before = conn.cursor()
    assert conn.close() is None and conn.close() is None
    assert conn.commit() is None and conn.rollback() is None
    with pytest.raises(RuntimeError, match="^connection is closed$"):
        conn.cursor()
    # A cursor made before the close holds the database itself.
    assert run(before, "SELECT id FROM people WHERE id = ?", (5,)) == [(5,)]
    del conn
    assert run(before, "SELECT name FROM people WHERE id = ?", (1,)) == [("ann",)]
    open_conn = dbapi.connect(people_path)
    assert open_conn.commit() is None and open_conn.rollback() is None


def test_another_process_holding_the_writer_lock(people_path):
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import sys
            from quillstore import Database
            db = Database.open(sys.argv[1])
            print("ready", flush=True)
            sys.stdin.read()
        """), people_path],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "ready"
        with pytest.raises(Exception) as expected:
            Database.open(people_path, read_only=True)
        with pytest.raises(type(expected.value)) as got:
            dbapi.connect(people_path)
        assert str(got.value) == str(expected.value)
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
        holder.stdout.close()
    assert run(dbapi.connect(people_path).cursor(), "SELECT id FROM people LIMIT 1") == [(1,)]
