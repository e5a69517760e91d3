import os

import pytest

from quillstore import Database, QuillStoreSchemaError
from conftest import USERS_FIELDS

SEGMENT_HEADER = 32
LOG_START = 8224
TXN_BEGIN, TXN_COMMIT = 6, 7
INDEXES = '[{"name": "by_name", "path": ["name"], "kind": "unique"}]'


def segment_kinds(path):
    """The kinds of the segments in a database file, in log order."""
    with open(path, "rb") as f:
        data = f.read()
    kinds = []
    offset = LOG_START
    while offset + SEGMENT_HEADER <= len(data):
        kinds.append(int.from_bytes(data[offset + 6:offset + 8], "little"))
        offset += SEGMENT_HEADER + int.from_bytes(data[offset + 12:offset + 20], "little")
    return kinds


def users(path=None):
    db = Database.open(path) if path else Database.open_in_memory()
    db.register_collection("users", USERS_FIELDS, "id", INDEXES)
    return db


def rows(ids):
    return [{"id": i, "name": f"n{i}", "age": i} for i in ids]


class TestOutsideATransaction:
    def test_rows_are_written_as_one_group_and_survive_a_reopen(self, db_path):
        db = users(db_path)
        before = segment_kinds(db_path)
        assert db.insert_many("users", rows(range(5))) is None
        added = segment_kinds(db_path)[len(before):]
        assert added.count(TXN_BEGIN) == 1 and added.count(TXN_COMMIT) == 1
        assert added[0] == TXN_BEGIN and added[-2] == TXN_COMMIT  # the anchor follows
        del db
        db = Database.open(db_path)
        assert [db.get("users", i) for i in range(5)] == rows(range(5))

    def test_any_iterable_and_replace_of_existing_keys(self, db):
        db.insert("users", {"id": 1, "name": "old"})
        db.insert_many("users", ({"id": i, "name": f"g{i}"} for i in (1, 2)))
        db.insert_many(rows=({"id": 3, "name": "t"},), collection_name="users")
        assert db.get("users", 1) == {"age": None, "id": 1, "name": "g1"}
        assert [db.get("users", i)["name"] for i in (2, 3)] == ["g2", "t"]

    @pytest.mark.parametrize(
        "bad_row",
        [
            {"id": 9, "name": 5},      # refused by the conversion
            {"id": 9, "name": "n0"},   # refused by the unique index
            {"name": "x"},             # refused by the engine: no primary key
            {"id": 9, "name": "x", "extra": 1},
        ],
    )
    def test_a_failing_row_writes_none_and_raises_what_insert_raises(self, db_path, bad_row):
        db = users(db_path)
        db.insert("users", {"id": 0, "name": "n0"})
        size = os.path.getsize(db_path)
        with pytest.raises(Exception) as expected:
            db.insert("users", bad_row)
        with pytest.raises(Exception) as got:
            db.insert_many("users", rows([1, 2]) + [bad_row] + rows([3]))
        assert type(got.value) is type(expected.value)
        assert str(got.value) == str(expected.value)
        assert getattr(got.value, "details", None) == getattr(expected.value, "details", None)
        assert os.path.getsize(db_path) == size
        assert [db.get("users", i) for i in (1, 2, 3)] == [None, None, None]

    def test_rows_of_one_call_conflicting_with_each_other(self):
        db = users()
        with pytest.raises(QuillStoreSchemaError):
            db.insert_many("users", [{"id": 1, "name": "same"}, {"id": 2, "name": "same"}])
        assert db.get("users", 1) is None
        db.insert_many("users", [{"id": 1, "name": "a"}, {"id": 1, "name": "b"}])
        assert db.get("users", 1)["name"] == "b"

    def test_a_large_batch_in_shuffled_key_order_ends_as_inserts_one_by_one(self, tmp_path):
        # Replaces of rows from before the batch and from earlier in it, and
        # a unique name handed from one row to another within the batch.
        import random
        order = list(range(3000))
        random.Random(7).shuffle(order)
        batch = rows(order) + rows(range(0, 3000, 7))
        batch += [{"id": 5, "name": "moved"}, {"id": 6, "name": "n5"},
                  {"id": 9, "name": "moved too"}, {"id": 8, "name": "n9"}]
        paths = [str(tmp_path / "many.qdb"), str(tmp_path / "one_by_one.qdb")]
        many, one_by_one = users(paths[0]), users(paths[1])
        for db in (many, one_by_one):
            db.insert_many("users", rows(range(2000, 4000, 3)))
        many.insert_many("users", batch)
        with one_by_one.transaction():
            for row in batch:
                one_by_one.insert("users", row)
        assert many.get("users", 6) == {"id": 6, "name": "n5", "age": None}
        assert many.get("users", 8) == {"id": 8, "name": "n9", "age": None}
        for db in (many, one_by_one):
            db.close()
        with open(paths[0], "rb") as a, open(paths[1], "rb") as b:
            assert a.read() == b.read()

        # A conflict with the batch's first row at its very end writes nothing.
        db = Database.open(paths[0])
        size = os.path.getsize(paths[0])
        with pytest.raises(QuillStoreSchemaError):
            db.insert_many("users", rows(range(5000, 8000)) + [{"id": 9000, "name": "n5000"}])
        assert os.path.getsize(paths[0]) == size
        assert db.get("users", 5000) is None

    def test_loads_of_whole_indexes_end_as_inserts_one_by_one(self, tmp_path):
        # First into indexes that hold nothing yet: a number index whose
        # keys are negative and positive and shared by many rows, a unique
        # one, and a row given twice.
        import random
        indexes = ('[{"name": "by_name", "path": ["name"], "kind": "unique"},'
                   ' {"name": "by_age", "path": ["age"], "kind": "index"}]')
        order = list(range(-500, 500))
        random.Random(3).shuffle(order)
        batch = [{"id": i, "name": f"n{i}", "age": (i * 37) % 41 - 20} for i in order]
        batch.append({"id": 7, "name": "n7", "age": -1})
        dbs = []
        for name in ("many.qdb", "one_by_one.qdb"):
            db = Database.open(str(tmp_path / name))
            db.register_collection("users", USERS_FIELDS, "id", indexes)
            dbs.append(db)
        # Then a batch into indexes that hold entries: new keys between
        # theirs, and members of numbers they hold.
        later = [{"id": i, "name": f"n{i}", "age": i % 7 - 3} for i in range(-1500, 1500, 3)
                 if not -500 <= i < 500]
        random.Random(4).shuffle(later)
        for rows_in in (batch, later):
            dbs[0].insert_many("users", rows_in)
            with dbs[1].transaction():
                for row in rows_in:
                    dbs[1].insert("users", row)
        # A new row taking a name another row holds fails the batch.
        with pytest.raises(QuillStoreSchemaError):
            dbs[0].insert_many("users", [{"id": 5000 + i, "name": f"m{i}"} for i in range(1000)]
                               + [{"id": 6000, "name": "n-1500"}])
        assert dbs[0].get("users", 5000) is None
        by_age = [db.collection("users").gte_where("age", -3).order_by("age").all() for db in dbs]
        assert by_age[0] == by_age[1]
        assert [r["age"] for r in by_age[0]] == sorted(r["age"] for r in by_age[0])
        assert dbs[0].collection("users").where("name", "n7").all() == [
            {"id": 7, "name": "n7", "age": -1}]
        for db in dbs:
            db.checkpoint()  # writes each index as it holds it
            db.close()
        with open(tmp_path / "many.qdb", "rb") as a, open(tmp_path / "one_by_one.qdb", "rb") as b:
            assert a.read() == b.read()

    def test_rows_from_an_iterator_that_changes_the_schema_meanwhile(self):
        # The iterator runs between rows of the conversion: it registers a
        # new schema version and inserts under it, and the conversion goes
        # on with the rows it has, which the engine then checks against the
        # version current when they are written.
        db = users()
        with_nick = USERS_FIELDS[:-1] + ', {"path": ["nick"], "type": {"optional": "string"}}]'

        def rows_changing_the_schema():
            yield {"id": 1, "name": "a", "age": 1}
            assert db.register_schema_version("users", with_nick) == 2
            db.insert("users", {"id": 3, "name": "c", "age": 3, "nick": "cee"})
            yield {"id": 2, "name": "b", "age": 2}

        db.insert_many("users", rows_changing_the_schema())
        assert [db.get("users", i) for i in (1, 2, 3)] == [
            {"id": 1, "name": "a", "age": 1, "nick": None},
            {"id": 2, "name": "b", "age": 2, "nick": None},
            {"id": 3, "name": "c", "age": 3, "nick": "cee"},
        ]

    def test_an_empty_iterable_writes_nothing(self, db_path):
        db = users(db_path)
        size = os.path.getsize(db_path)
        db.insert_many("users", [])
        db.insert_many("users", iter(()))
        assert os.path.getsize(db_path) == size

    def test_an_error_from_the_iterator_writes_nothing(self, db):
        def broken():
            yield {"id": 1, "name": "a"}
            raise KeyError("from the generator")

        with pytest.raises(KeyError, match="from the generator"):
            db.insert_many("users", broken())
        assert db.get("users", 1) is None

    def test_read_only_handle_refuses(self, db_path):
        writer = users(db_path)
        reader = Database.open(db_path, read_only=True)
        with pytest.raises(OSError) as expected:
            reader.insert("users", {"id": 1, "name": "a"})
        with pytest.raises(OSError) as got:
            reader.insert_many("users", rows([1]))
        assert str(got.value) == str(expected.value)
        assert writer.get("users", 1) is None


class TestInsideATransaction:
    def test_rows_are_staged_with_the_transaction(self, db):
        with db.transaction():
            db.insert_many("users", rows([1, 2]))
            assert db.get("users", 2)["name"] == "n2"
        assert db.get("users", 1)["name"] == "n1"

        with pytest.raises(RuntimeError):
            with db.transaction():
                db.insert_many("users", rows([3]))
                raise RuntimeError("roll back")
        assert db.get("users", 3) is None

    def test_a_failing_row_leaves_the_earlier_ones_staged_as_inserts_would(self):
        db = users()
        with db.transaction():
            with pytest.raises(QuillStoreSchemaError):
                db.insert_many("users", rows([1]) + [{"id": 2, "name": "n1"}])
            assert db.get("users", 1)["name"] == "n1"
            assert db.get("users", 2) is None
        assert db.get("users", 1)["name"] == "n1"


class TestArguments:
    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda db: db.insert_many("users"), "insert_many() missing required argument 'rows' (pos 2)"),
            (lambda db: db.insert_many(1, []), "insert_many() argument 'collection_name' must be str, not int"),
            (lambda db: db.insert_many("users", 5), "'int' object is not iterable"),
            (lambda db: db.insert_many("users", [{"id": 1, "name": "a"}, 7]),
             "insert() argument 'row' must be dict, not int"),
        ],
    )
    def test_type_errors(self, db, call, message):
        with pytest.raises(TypeError) as info:
            call(db)
        assert str(info.value).endswith(message)
        assert db.get("users", 1) is None

    def test_unknown_collection(self, db):
        with pytest.raises(QuillStoreSchemaError) as info:
            db.insert_many("nope", rows([1]))
        assert info.value.details == {"name": "nope", "variant": "unknown_collection_name"}

    def test_docstring_carries_the_signature(self):
        assert Database.insert_many.__text_signature__ == "($self, collection_name, rows)"
