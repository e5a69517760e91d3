"""The methods of Database: main paths, refusals and errors."""
import os
import struct

import pytest

from quillstore import (
    Database,
    QuillStoreFormatError,
    QuillStoreSchemaError,
    Transaction,
)

from conftest import USERS_FIELDS, fields_json

BY_NAME = '[{"name": "by_name", "path": ["name"], "kind": "unique"}]'


def users_file_db(path):
    db = Database.open(path)
    db.register_collection("users", USERS_FIELDS, "id")
    return db


def torn_file(path):
    """A database file with one row and the start of a segment cut short after it."""
    db = users_file_db(path)
    db.insert("users", {"id": 1, "name": "a"})
    del db
    size = os.path.getsize(path)
    with open(path, "ab") as f:
        f.write(b"TSG0" + bytes(10))
    return size


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 & -(crc & 1))
    return crc ^ 0xFFFFFFFF


def keyless_image():
    """An image with `users` (one row) and `keyless`, a collection with no primary field.

    Registration always names a primary field, so the image is made by
    rewriting the catalog segment of a registered collection `loose`: its
    name becomes "keyless" (two bytes longer) and its primary field, the last
    six bytes (length 2, "id"), becomes length 0 (absent). The payload keeps
    its length, so every later offset stays valid; only the segment's two
    checksums are recomputed.
    """
    db = Database.open_in_memory()
    db.register_collection("users", USERS_FIELDS, "id")
    db.insert("users", {"id": 1, "name": "a"})
    db.register_collection("loose", USERS_FIELDS, "id")
    image = bytearray(db.snapshot_bytes())
    offset = 8224
    while offset < len(image):
        kind, length = struct.unpack_from("<H4xQ", image, offset + 6)
        start = offset + 32
        payload = bytes(image[start:start + length])
        # Catalog payload of a collection: version, entry kind, id, then the name.
        if kind == 1 and payload[8:17] == struct.pack("<I", 5) + b"loose":
            assert payload.endswith(struct.pack("<I", 2) + b"id")
            rewritten = (payload[:8] + struct.pack("<I", 7) + b"keyless" + payload[17:-6]
                         + struct.pack("<I", 0))
            image[start:start + length] = rewritten
            struct.pack_into("<I", image, offset + 20, crc32c(rewritten))
            struct.pack_into("<I", image, offset + 28, crc32c(image[offset:offset + 28]))
            return bytes(image)
        offset = start + length
    raise AssertionError("no catalog segment for loose")


class TestOpen:
    def test_file_database_survives_drop_and_reopen(self, db_path):
        db = users_file_db(db_path)
        db.register_collection("b", fields_json(("k", "string"), ("v", {"list": "bytes"})), "k")
        rows = [{"age": i if i % 2 else None, "id": i, "name": f"n{i}"} for i in range(50)]
        for row in rows:
            db.insert("users", row)
        db.insert("b", {"k": "x", "v": [b"\x00", b""]})
        db.delete("users", 7)
        db.insert("users", {"id": 3, "name": "replaced"})
        expected = {r["id"]: r for r in rows if r["id"] != 7}
        expected[3] = {"age": None, "id": 3, "name": "replaced"}
        assert db.path() == db_path
        del db

        again = Database.open(db_path)
        assert again.collection_names() == ["b", "users"]
        assert {i: again.get("users", i) for i in range(50) if again.get("users", i)} == expected
        assert again.get("b", "x") == {"k": "x", "v": [b"\x00", b""]}
        assert again.recovery_info == {"truncated_bytes": 0, "truncate_reason": None}

    def test_writable_open_cuts_a_torn_tail(self, db_path):
        size = torn_file(db_path)
        db = Database.open(db_path)
        assert db.recovery_info == {"truncated_bytes": 14, "truncate_reason": "torn_tail"}
        assert db.get("users", 1)["name"] == "a"
        assert os.path.getsize(db_path) >= size

    @pytest.mark.parametrize("recovery", [None, "strict"])
    def test_read_only_open_is_strict_by_default(self, db_path, recovery):
        size = torn_file(db_path)
        with pytest.raises(QuillStoreFormatError) as info:
            Database.open(db_path, read_only=True, recovery=recovery)
        assert info.value.details == {
            "reason": "torn_tail",
            "safe_end": str(size),
            "variant": "unclean_log_tail",
        }
        with pytest.raises(QuillStoreFormatError):
            Database.open(db_path, recovery="strict")

    def test_read_only_handle_sees_the_writer_and_refuses_writes(self, db_path):
        writer = users_file_db(db_path)
        reader = Database.open(db_path, read_only=True)
        writer.insert("users", {"id": 1, "name": "a"})
        assert reader.get("users", 1)["name"] == "a"
        assert reader.collection_names() == ["users"]
        with pytest.raises(OSError):
            reader.insert("users", {"id": 2, "name": "b"})

    @pytest.mark.parametrize(
        "kwargs, exc, message",
        [
            ({"recovery": "Strict"}, ValueError,
             "recovery must be 'strict' or 'auto_truncate', got \"Strict\""),
            ({"recovery": 'a"\n'}, ValueError,
             "recovery must be 'strict' or 'auto_truncate', got \"a\\\"\\n\""),
            ({"recovery": 1}, TypeError, "open() argument 'recovery' must be str or None, not int"),
            ({"read_only": 1}, TypeError, "open() argument 'read_only' must be bool, not int"),
            ({"mode": "r"}, TypeError, "open() got an unexpected keyword argument 'mode'"),
        ],
    )
    def test_open_argument_errors(self, db_path, kwargs, exc, message):
        with pytest.raises(exc) as info:
            Database.open(db_path, **kwargs)
        assert str(info.value) == message
        assert not os.path.exists(db_path)

    def test_open_refusals(self, db_path, tmp_path):
        with pytest.raises(TypeError, match=r"at most 1 positional argument \(2 given\)"):
            Database.open(db_path, True)
        with pytest.raises(ValueError, match="^embedded null byte$"):
            Database.open(str(tmp_path / "a\0b"))
        with pytest.raises(OSError):
            Database.open(str(tmp_path / "no" / "such" / "dir.qdb"))
        first = Database.open(db_path)
        with pytest.raises(OSError):
            Database.open(db_path)
        del first
        Database.open(db_path)  # the handle's locks went with it

    def test_in_memory(self):
        db = Database.open_in_memory()
        assert db.path() == ":memory:"
        assert db.recovery_info == {"truncated_bytes": 0, "truncate_reason": None}
        assert db.collection_names() == []

    def test_in_memory_handles_report_no_recovery_even_after_a_cut(self, db_path):
        torn_file(db_path)
        with open(db_path, "rb") as f:
            image = f.read()
        copy = Database.open_snapshot_bytes(image)
        assert copy.recovery_info == {"truncated_bytes": 0, "truncate_reason": None}
        assert copy.get("users", 1)["name"] == "a"


class TestSnapshots:
    def test_snapshot_bytes_round_trip(self, db):
        db.insert("users", {"id": 1, "name": "a"})
        image = db.snapshot_bytes()
        assert isinstance(image, bytes)
        copy = Database.open_snapshot_bytes(image)
        assert copy.get("users", 1) == db.get("users", 1)
        copy.insert("users", {"id": 2, "name": "b"})
        assert db.get("users", 2) is None

    def test_open_snapshot_bytes_takes_bytes_only(self, db):
        with pytest.raises(TypeError, match="'data'"):
            Database.open_snapshot_bytes(bytearray(db.snapshot_bytes()))

    def test_export_open_and_restore(self, db_path, tmp_path, db):
        snap = str(tmp_path / "mem.snap")
        db.insert("users", {"id": 1, "name": "mem"})
        db.export_snapshot(snap)
        assert Database.open_snapshot(snap).get("users", 1)["name"] == "mem"

        file_db = users_file_db(db_path)
        file_db.insert("users", {"id": 2, "name": "file"})
        file_snap = str(tmp_path / "file.snap")
        file_db.export_snapshot(file_snap)
        opened = Database.open_snapshot(file_snap)
        assert opened.path() == ":memory:"
        assert opened.get("users", 2)["name"] == "file"

        dest = str(tmp_path / "restored.qdb")
        assert Database.restore_snapshot(file_snap, dest) is None
        assert Database.open(dest).get("users", 2)["name"] == "file"

    def test_kind_refusals_come_before_the_engine(self, db_path, tmp_path, db):
        file_db = users_file_db(db_path)
        with pytest.raises(ValueError) as info:
            file_db.snapshot_bytes()
        assert str(info.value) == "snapshot_bytes is only supported for in-memory databases"
        with pytest.raises(ValueError) as info:
            db.compact_to(str(tmp_path / "x"))
        assert str(info.value) == "compact_to is only supported for file-backed databases"
        with pytest.raises(ValueError) as info:
            db.compact()
        assert str(info.value) == "compact_in_place is only supported for file-backed databases"
        assert not os.path.exists(tmp_path / "x")

    def test_compaction_keeps_current_rows(self, db_path, tmp_path):
        db = users_file_db(db_path)
        for i in range(200):
            db.insert("users", {"id": i % 10, "name": f"v{i}"})
        db.delete("users", 9)
        before = os.path.getsize(db_path)
        expected = {i: db.get("users", i) for i in range(10)}

        other = str(tmp_path / "copy.qdb")
        db.compact_to(other)
        db.compact()
        assert os.path.getsize(db_path) < before
        assert {i: db.get("users", i) for i in range(10)} == expected
        del db
        for path in (db_path, other):
            reopened = Database.open(path)
            assert {i: reopened.get("users", i) for i in range(10)} == expected

    def test_a_file_named_like_the_memory_path_is_a_file_and_compacts(
        self, tmp_path, monkeypatch
    ):
        monkeypatch.chdir(tmp_path)
        db = users_file_db(":memory:")
        for i in range(20):
            db.insert("users", {"id": i % 2, "name": f"v{i}"})
        before = os.path.getsize(tmp_path / ":memory:")
        db.compact()
        assert os.path.getsize(tmp_path / ":memory:") < before
        db.insert("users", {"id": 5, "name": "after"})
        del db
        reopened = Database.open(":memory:")
        assert [reopened.get("users", i)["name"] for i in (0, 1, 5)] == ["v18", "v19", "after"]

    def test_checkpoint_on_both_kinds(self, db_path, db):
        db.insert("users", {"id": 1, "name": "a"})
        assert db.checkpoint() is None
        file_db = users_file_db(db_path)
        file_db.insert("users", {"id": 1, "name": "a"})
        file_db.checkpoint()
        file_db.insert("users", {"id": 2, "name": "b"})
        del file_db
        reopened = Database.open(db_path)
        assert [reopened.get("users", i)["name"] for i in (1, 2)] == ["a", "b"]


class TestCatalog:
    def test_register_collection_returns_id_and_version(self):
        db = Database.open_in_memory()
        assert db.register_collection("b", USERS_FIELDS, "id") == (1, 1)
        assert db.register_collection("  a ", USERS_FIELDS, "id", None) == (2, 1)
        assert db.collection_names() == ["a", "b"]
        db.insert(" a", {"id": 1, "name": "x"})
        assert db.get("a  ", 1)["name"] == "x"

    @pytest.mark.parametrize("indexes", ["   ", "[]"])
    def test_blank_or_empty_indexes_declare_none(self, indexes):
        db = Database.open_in_memory()
        db.register_collection("users", USERS_FIELDS, "id", indexes)
        db.insert("users", {"id": 1, "name": "same"})
        db.insert("users", {"id": 2, "name": "same"})
        assert db.plan_schema_version("users", USERS_FIELDS)["change"] == "safe"

    def test_unique_index_is_enforced(self):
        db = Database.open_in_memory()
        db.register_collection("users", USERS_FIELDS, "id", BY_NAME)
        db.insert("users", {"id": 1, "name": "same"})
        with pytest.raises(QuillStoreSchemaError) as info:
            db.insert("users", {"id": 2, "name": "same"})
        assert info.value.details == {"variant": "unique_index_violation"}
        assert db.get("users", 2) is None
        db.rebuild_indexes("users")
        with pytest.raises(QuillStoreSchemaError):
            db.insert("users", {"id": 3, "name": "same"})

    @pytest.mark.parametrize(
        "fields, indexes, message",
        [
            ('{"path": ["id"]}', None, "fields_json must be a JSON array"),
            ('[{"path": ["id"], "type": "int32"}]', None, 'unknown primitive type "int32"'),
            (USERS_FIELDS, "5", None),
        ],
    )
    def test_schema_texts_that_do_not_parse(self, fields, indexes, message):
        db = Database.open_in_memory()
        with pytest.raises(ValueError) as info:
            db.register_collection("users", fields, "id", indexes)
        assert type(info.value) is ValueError
        if message is not None:
            assert str(info.value) == message
        assert db.collection_names() == []

    def test_primary_field_must_be_declared(self):
        db = Database.open_in_memory()
        with pytest.raises(QuillStoreSchemaError) as info:
            db.register_collection("users", USERS_FIELDS, "nope")
        assert info.value.details == {"name": "nope", "variant": "primary_field_not_found"}

    def test_plan_schema_version(self, db):
        added = fields_json(
            ("id", "int64"), ("name", "string"), ("age", {"optional": "int64"}), ("email", "string")
        )
        assert db.plan_schema_version("users", USERS_FIELDS) == {"change": "safe", "steps": []}
        plan = db.plan_schema_version("users", added)
        assert list(plan) == ["change", "reason", "steps"]
        assert plan["change"] == "needs_migration"
        assert plan["steps"] == ["backfill_top_level_field:email"]
        breaking = db.plan_schema_version("users", fields_json(("id", "int64"), ("name", "int64")))
        assert breaking["change"] == "breaking" and breaking["reason"] and breaking["steps"] == []
        with pytest.raises(QuillStoreSchemaError):
            db.plan_schema_version("nope", USERS_FIELDS)

    def test_register_schema_version_and_backfill(self, db):
        db.insert("users", {"id": 1, "name": "a"})
        with_email = fields_json(
            ("id", "int64"),
            ("name", "string"),
            ("age", {"optional": "int64"}),
            ("email", "string"),
        )
        with pytest.raises(QuillStoreSchemaError) as info:
            db.register_schema_version("users", with_email, None, False)
        assert info.value.details["variant"] == "migration_required"
        assert db.register_schema_version("users", with_email, force=True) == 2
        assert db.backfill_top_level_field("users", "email", "a@x.org") is None
        assert db.get("users", 1)["email"] == "a@x.org"
        with_nick = with_email[:-1] + ', {"path": ["nick"], "type": {"optional": "string"}}]'
        assert db.register_schema_version("users", with_nick) == 3
        db.insert("users", {"id": 2, "name": "b", "email": "b@x.org", "nick": "bee"})
        assert db.get("users", 2)["nick"] == "bee"

    def test_backfill_errors(self, db):
        db.insert("users", {"id": 1, "name": "a"})
        with pytest.raises(ValueError) as info:
            db.backfill_top_level_field("users", 'n"o', 1)
        assert str(info.value) == 'unknown field "n\\"o"'
        with pytest.raises(ValueError) as info:
            db.backfill_field_at_path("users", ["a", "b"], 1)
        assert str(info.value) == 'unknown field path ["a", "b"]'
        with pytest.raises(TypeError, match="'path'"):
            db.backfill_field_at_path("users", "age", 1)
        with pytest.raises(TypeError):
            db.backfill_top_level_field("users", "age", "not an int")
        assert db.get("users", 1)["age"] is None

    def test_backfill_nested_path(self):
        db = Database.open_in_memory()
        db.register_collection("c", fields_json(("id", "int64")), "id")
        db.insert("c", {"id": 1})
        nested = fields_json(("id", "int64"), (("a", "b"), "int64"))
        db.register_schema_version("c", nested, force=True)
        db.backfill_field_at_path("c", ("a", "b"), 5)
        assert db.get("c", 1) == {"a": {"b": 5}, "id": 1}


class TestRowMethods:
    def test_insert_replaces_get_and_delete(self, db):
        assert db.insert("users", {"id": 1, "name": "a"}) is None
        db.insert("users", {"id": 1, "name": "b", "age": 4})
        assert db.get("users", 1) == {"age": 4, "id": 1, "name": "b"}
        assert db.get("users", 2) is None
        assert db.delete("users", 2) is None
        assert db.delete("users", 1) is None
        assert db.get("users", 1) is None

    def test_keywords_and_dict_subclass(self, db):
        class Row(dict):
            pass

        db.insert(collection_name="users", row=Row(id=1, name="a"))
        assert db.get(pk=1, collection_name="users")["name"] == "a"
        db.delete("users", pk=1)
        assert db.get("users", 1) is None

    def test_delete_of_a_missing_key_writes_nothing(self, db_path):
        db = users_file_db(db_path)
        db.insert("users", {"id": 1, "name": "a"})
        size = os.path.getsize(db_path)
        db.delete("users", 99)
        assert os.path.getsize(db_path) == size

    @pytest.mark.parametrize(
        "call, exc, message",
        [
            (lambda db: db.get("keyless", 1), ValueError, "collection has no primary key"),
            (lambda db: db.delete("keyless", 1), ValueError, "collection has no primary key"),
            (lambda db: db.insert("keyless", {"id": 1, "name": "x"}), QuillStoreSchemaError,
             "schema error: collection 2 has no primary key (upgrade catalog or re-register)"),
        ],
    )
    def test_collection_without_primary_field_refuses_row_operations(self, call, exc, message):
        db = Database.open_snapshot_bytes(keyless_image())
        assert db.collection_names() == ["keyless", "users"]
        before = db.snapshot_bytes()
        with pytest.raises(exc) as info:
            call(db)
        assert type(info.value) is exc
        assert str(info.value) == message
        assert db.snapshot_bytes() == before
        assert db.get("users", 1) == {"age": None, "id": 1, "name": "a"}

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda db: db.get("users"), "get() missing required argument 'pk' (pos 2)"),
            (lambda db: db.get("users", 1, 2),
             "get() takes at most 2 positional arguments (3 given)"),
            (lambda db: db.get("users", 1, collection_name="users"),
             "argument for get() given by name ('collection_name') and position (1)"),
            (lambda db: db.get(1, 1), "get() argument 'collection_name' must be str, not int"),
            (lambda db: db.insert("users", row=None), "insert() argument 'row' must be dict, not NoneType"),
            (lambda db: db.register_collection("x", USERS_FIELDS, "id", indexes_json=5),
             "register_collection() argument 'indexes_json' must be str or None, not int"),
            (lambda db: db.register_schema_version("users", USERS_FIELDS, force=1),
             "register_schema_version() argument 'force' must be bool, not int"),
            (lambda db: db.checkpoint(1), "checkpoint() takes no arguments (1 given)"),
        ],
    )
    def test_argument_errors_name_the_argument(self, db, call, message):
        with pytest.raises(TypeError) as info:
            call(db)
        assert str(info.value).endswith(message)

    def test_unknown_collection(self, db):
        for call in (
            lambda: db.insert("nope", {"id": 1}),
            lambda: db.get("nope", 1),
            lambda: db.delete("nope", 1),
            lambda: db.rebuild_indexes("nope"),
            lambda: db.backfill_top_level_field("nope", "x", 1),
        ):
            with pytest.raises(QuillStoreSchemaError) as info:
                call()
            assert info.value.details == {"name": "nope", "variant": "unknown_collection_name"}

    def test_get_follows_a_collection_that_changed_since_the_last_get(self):
        # Each get converts its key against the collection as it stands: a
        # collection rolled back with its transaction, then registered again
        # with a string key, is not read with the key type of the first.
        db = Database.open_in_memory()
        id_of = lambda kind: fields_json(("id", kind), ("v", "string"))

        class Abort(Exception):
            pass

        with pytest.raises(Abort):
            with db.transaction():
                db.register_collection("c", id_of("int64"), "id")
                db.insert("c", {"id": 1, "v": "a"})
                assert db.get("c", 1) == {"id": 1, "v": "a"}
                raise Abort
        db.register_collection("c", id_of("string"), "id")
        db.insert("c", {"id": "1", "v": "b"})
        assert db.get("c", "1") == {"id": "1", "v": "b"}
        with pytest.raises(TypeError, match="expected str, not int"):
            db.get("c", 1)
        with db.transaction():
            db.register_schema_version("c", fields_json(("id", "string"), ("v", "string"), ("w", {"optional": "int64"})))
            assert db.get("c", "1") == {"id": "1", "v": "b", "w": None}
        assert db.get("c", "1") == {"id": "1", "v": "b", "w": None}

    def test_transaction_returns_a_new_context_manager(self, db):
        first = db.transaction()
        assert isinstance(first, Transaction)
        assert db.transaction() is not first


POISON_SCRIPT = r'''
import resource, sys
from quillstore import Database

db = Database.open_in_memory()
db.register_collection(
    "c", '[{"path": ["id"], "type": "int64"}, {"path": ["v"], "type": {"list": "bytes"}}]', "id")
db.insert("c", {"id": 0, "v": []})
value = [bytes(8 << 20)] * 6  # 48 MiB once converted; the engine needs more again

with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + int(sys.argv[1]) * (1 << 20), resource.RLIM_INFINITY))
try:
    db.insert("c", {"id": 1, "v": value})
    print("inserted")
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
for call in (lambda: db.get("c", 0), lambda: db.delete("c", 0), lambda: db.transaction().__enter__()):
    try:
        print("ok", call())
    except RuntimeError as e:
        print("RuntimeError", e)
'''

POISONED = "RuntimeError database lock poisoned: poisoned lock: another task failed inside"


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize(
    "headroom_mib, expected",
    [
        # Too little room to convert the row: the engine lock is never taken.
        (40, ["MemoryError", "ok {'id': 0, 'v': []}", "ok None", "ok None"]),
        # The row converts, then the engine runs out of memory holding the lock.
        (100, ["MemoryError", POISONED, POISONED, POISONED]),
    ],
)
def test_failure_under_the_engine_lock_poisons_it(headroom_mib, expected):
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(
        [sys.executable, "-c", POISON_SCRIPT, str(headroom_mib)],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == expected
