"""Path arguments given as os.PathLike, operating-system errors as their
errno's OSError subclass, and notes naming the field of a value that does not
convert."""
import asyncio
import dataclasses
import errno
import os
import pathlib
import sys
import tempfile

import pytest

from quillstore import AsyncDatabase, Database, dbapi, models

from conftest import USERS_FIELDS, fields_json


class CustomPath:
    """A path-like object that is not a pathlib path."""

    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path


@pytest.fixture
def files(tmp_path):
    """tmp_path holding base.qdb (users: one row named "a") and its snapshot base.snap."""
    db = Database.open(str(tmp_path / "base.qdb"))
    db.register_collection("users", USERS_FIELDS, "id")
    db.insert("users", {"id": 1, "name": "a"})
    db.export_snapshot(str(tmp_path / "base.snap"))
    db.close()
    return tmp_path


def user_names(db):
    return [row["name"] for row in db.collection("users").all()]


def file_names(path):
    with Database.open(str(path)) as db:
        return user_names(db)


def run(make):
    """Awaits what make() returns, calling it inside a running event loop."""
    async def main():
        return await make()

    return asyncio.run(main())


async def async_names(opening):
    adb = await opening()
    try:
        return [row["name"] for row in await adb.collection("users").all()]
    finally:
        await adb.close()


async def async_with_base(files, P, step):
    """Runs step(adb) on base.qdb opened by AsyncDatabase."""
    adb = await AsyncDatabase.open(P(files / "base.qdb"))
    try:
        await step(adb)
    finally:
        await adb.close()


def with_base(files, P, step):
    with Database.open(P(files / "base.qdb")) as db:
        step(db)


def names_of_open(db):
    try:
        return user_names(db)
    finally:
        db.close()


def dbapi_names(connection):
    cursor = connection.cursor()
    cursor.execute("SELECT name FROM users")
    return [name for (name,) in cursor.fetchall()]


# Each case passes path argument(s) built by P and returns the names of the
# users the written or opened database holds.
PATH_CASES = {
    "open": lambda f, P: names_of_open(Database.open(P(f / "base.qdb"))),
    "open-read-only": lambda f, P: names_of_open(
        Database.open(P(f / "base.qdb"), read_only=True)),
    "open_snapshot": lambda f, P: user_names(Database.open_snapshot(P(f / "base.snap"))),
    "restore_snapshot": lambda f, P: (
        Database.restore_snapshot(P(f / "base.snap"), P(f / "restored.qdb")),
        file_names(f / "restored.qdb"))[1],
    "export_snapshot": lambda f, P: (
        with_base(f, P, lambda db: db.export_snapshot(P(f / "out.snap"))),
        user_names(Database.open_snapshot(str(f / "out.snap"))))[1],
    "compact_to": lambda f, P: (
        with_base(f, P, lambda db: db.compact_to(P(f / "copy.qdb"))),
        file_names(f / "copy.qdb"))[1],
    "dbapi.connect": lambda f, P: dbapi_names(dbapi.connect(P(f / "base.qdb"))),
    "async open": lambda f, P: run(
        lambda: async_names(lambda: AsyncDatabase.open(P(f / "base.qdb")))),
    "async open-read-only": lambda f, P: run(
        lambda: async_names(lambda: AsyncDatabase.open(P(f / "base.qdb"), read_only=True))),
    "async open_snapshot": lambda f, P: run(
        lambda: async_names(lambda: AsyncDatabase.open_snapshot(P(f / "base.snap")))),
    "async restore_snapshot": lambda f, P: (
        run(lambda: AsyncDatabase.restore_snapshot(P(f / "base.snap"), P(f / "restored.qdb"))),
        file_names(f / "restored.qdb"))[1],
    "async export_snapshot": lambda f, P: (
        run(lambda: async_with_base(f, P, lambda adb: adb.export_snapshot(P(f / "out.snap")))),
        user_names(Database.open_snapshot(str(f / "out.snap"))))[1],
    "async compact_to": lambda f, P: (
        run(lambda: async_with_base(f, P, lambda adb: adb.compact_to(P(f / "copy.qdb")))),
        file_names(f / "copy.qdb"))[1],
}


class TestPathLike:
    @pytest.mark.parametrize("P", [pathlib.Path, CustomPath], ids=["pathlib", "fspath"])
    @pytest.mark.parametrize("case", PATH_CASES.values(), ids=PATH_CASES.keys())
    def test_path_arguments_accept_path_like(self, files, case, P):
        assert case(files, P) == ["a"]

    def test_path_reads_back_as_str(self, files):
        with Database.open(files / "base.qdb") as db:
            assert db.path() == str(files / "base.qdb")

    @pytest.mark.parametrize("bad,message", [
        (b"x.qdb", "open() argument 'path' must be str, not bytes"),
        (7, "open() argument 'path' must be str, not int"),
    ], ids=["bytes", "int"])
    def test_wrong_types_keep_their_text(self, bad, message):
        with pytest.raises(TypeError) as info:
            Database.open(bad)
        assert str(info.value) == message

    def test_path_like_giving_bytes_is_refused(self, tmp_path):
        class BytesPath:
            def __fspath__(self):
                return os.fsencode(str(tmp_path / "x.qdb"))

        with pytest.raises(TypeError, match=r"^compact_to\(\) argument 'dest_path' must be str "
                                            r"or a path-like object giving str, not bytes"):
            Database.open_in_memory().compact_to(BytesPath())
        with pytest.raises(TypeError, match=r"^connect\(\) argument 'path'"):
            dbapi.connect(BytesPath())
        assert not os.path.exists(tmp_path / "x.qdb")

    def test_embedded_nul_in_a_path_like_is_refused(self, tmp_path):
        with pytest.raises(ValueError, match="embedded null byte"):
            Database.open(CustomPath(str(tmp_path) + "/a\x00b"))

    def test_text_signatures_are_unchanged(self):
        for cls in (Database, AsyncDatabase):
            assert cls.open.__text_signature__ == "(path, *, read_only=False, recovery=None)"
            assert cls.open_snapshot.__text_signature__ == "(path)"
            assert cls.restore_snapshot.__text_signature__ == "(snapshot_path, dest_path)"
            assert cls.export_snapshot.__text_signature__ == "($self, dest_path)"
            assert cls.compact_to.__text_signature__ == "($self, dest_path)"
        assert dbapi.connect.__text_signature__ == "(path)"


def in_unprivileged_child(body):
    """Runs body() in a child process as the "nobody" user (file modes do not
    stop root); returns its result or "<class> <errno> <args>" of its OSError."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgid(65534)
            os.setuid(65534)
            try:
                result = repr(body())
            except OSError as e:
                result = f"{type(e).__name__} {e.errno} {e.args!r}"
            os.write(write_end, result.encode())
        finally:
            os._exit(0)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 4096):
        chunks.append(chunk)
    os.close(read_end)
    os.waitpid(pid, 0)
    return b"".join(chunks).decode()


def assert_os_error(error, cls, code):
    assert type(error) is cls
    assert error.errno == code
    assert error.args == (os.strerror(code),)
    assert str(error) == os.strerror(code)
    assert not hasattr(error, "code") and not hasattr(error, "details")


class TestErrnoSubclasses:
    CASES = {
        "missing snapshot file": (lambda d: Database.open_snapshot(d / "missing.snap"),
                                  FileNotFoundError, errno.ENOENT),
        "missing restore source": (
            lambda d: Database.restore_snapshot(d / "missing.snap", d / "r.qdb"),
            FileNotFoundError, errno.ENOENT),
        "missing directory": (lambda d: Database.open(d / "no" / "x.qdb"),
                              FileNotFoundError, errno.ENOENT),
        "directory as database": (lambda d: Database.open(d), IsADirectoryError, errno.EISDIR),
        "directory as snapshot": (lambda d: Database.open_snapshot(d), IsADirectoryError,
                                  errno.EISDIR),
        "directory as read-only database": (lambda d: Database.open(d, read_only=True),
                                            IsADirectoryError, errno.EISDIR),
        "async missing snapshot file": (
            lambda d: run(lambda: AsyncDatabase.open_snapshot(d / "missing.snap")),
            FileNotFoundError, errno.ENOENT),
    }

    @pytest.mark.parametrize("call,cls,code", CASES.values(), ids=CASES.keys())
    def test_operating_system_errors(self, tmp_path, call, cls, code):
        with pytest.raises(OSError) as info:
            call(tmp_path)
        assert_os_error(info.value, cls, code)

    def test_read_only_directory(self):
        # Not under pytest's tmp_path: its parents are closed to other users.
        base = tempfile.mkdtemp()
        try:
            os.chmod(base, 0o555)
            target = os.path.join(base, "x.qdb")
            if os.geteuid() == 0:
                got = in_unprivileged_child(lambda: Database.open(target))
                assert got == f"PermissionError {errno.EACCES} {(os.strerror(errno.EACCES),)!r}"
            else:
                with pytest.raises(OSError) as info:
                    Database.open(target)
                assert_os_error(info.value, PermissionError, errno.EACCES)
            assert not os.path.exists(target)
        finally:
            os.chmod(base, 0o755)
            os.rmdir(base)

    def test_the_engines_own_refusals_stay_plain_oserror(self, tmp_path):
        db = Database.open(tmp_path / "x.qdb")
        with pytest.raises(OSError) as info:
            Database.open(tmp_path / "x.qdb")
        assert type(info.value) is OSError and info.value.errno is None
        db.close()


# ---- Notes naming the field of a value that does not convert ----------------

NOTE_FIELDS = fields_json(
    ("id", "int64"),
    ("n", {"optional": "uint64"}),
    ("tags", {"optional": {"list": "string"}}),
    ("address", {"optional": {"object": [
        {"path": ["city"], "type": "string"},
        {"path": ["zip"], "type": "int64"}]}}),
    ("items", {"optional": {"list": {"object": [{"path": ["name"], "type": "string"}]}}}),
    ("status", {"optional": {"enum": ["on", "off"]}}),
)
# Nested fields declared by their paths: rows are grouped by first segment.
GROUPED_FIELDS = fields_json(
    ("id", "int64"),
    (["loc", "city"], "string"),
    (["loc", "zip"], "int64"),
)

# (collection, the bad part of the row, exception class, note)
BAD_VALUES = {
    "negative unsigned": ("c", {"n": -1}, OverflowError, "field: n"),
    "str for unsigned": ("c", {"n": "1"}, TypeError, "field: n"),
    "list item": ("c", {"tags": ["a", 5]}, TypeError, "field: tags[1]"),
    "str for list": ("c", {"tags": "ab"}, ValueError, "field: tags"),
    "object member": ("c", {"address": {"city": 5, "zip": 1}}, TypeError,
                      "field: address.city"),
    "missing member": ("c", {"address": {"zip": 1}}, ValueError, "field: address.city"),
    "unknown member": ("c", {"address": {"city": "x", "zip": 1, "zap": 2}}, ValueError,
                       "field: address.zap"),
    "member of list item": ("c", {"items": [{"name": "a"}, {"name": b"b"}]}, TypeError,
                            "field: items[1].name"),
    "enum": ("c", {"status": 1}, ValueError, "field: status"),
    "grouped member": ("g", {"loc": {"city": "x", "zip": 2 ** 64}}, OverflowError,
                       "field: loc.zip"),
    "grouped object": ("g", {"loc": 3}, ValueError, "field: loc"),
}

needs_notes = pytest.mark.skipif(sys.version_info < (3, 11), reason="notes need Python 3.11")


@pytest.fixture
def notes_db():
    db = Database.open_in_memory()
    db.register_collection("c", NOTE_FIELDS, "id")
    db.register_collection("g", GROUPED_FIELDS, "id")
    return db


def base_row(collection):
    return {"id": 1} if collection == "c" else {"id": 1, "loc": {"city": "x", "zip": 1}}


@needs_notes
class TestConversionNotes:
    @pytest.mark.parametrize("write", ["insert", "insert_many"])
    @pytest.mark.parametrize("collection,bad,cls,note", BAD_VALUES.values(), ids=BAD_VALUES.keys())
    def test_row_writes(self, notes_db, write, collection, bad, cls, note):
        row = {**base_row(collection), **bad}
        with pytest.raises(cls) as info:
            if write == "insert":
                notes_db.insert(collection, row)
            else:
                notes_db.insert_many(collection, [base_row(collection) | {"id": 0}, row])
        assert info.value.__notes__ == [note]
        assert note not in str(info.value)
        assert notes_db.collection(collection).all() == []

    def test_message_and_class_are_those_without_the_note(self, notes_db):
        with pytest.raises(ValueError) as info:
            notes_db.insert("c", {"id": 1, "address": {"zip": 1}})
        assert str(info.value) == 'missing object field "city"'
        assert type(info.value) is ValueError

    @pytest.mark.parametrize("path,value,cls,note", [
        ("n", -1, OverflowError, "field: n"),
        ("address.zip", "x", TypeError, "field: address.zip"),
        (["loc", "zip"], 2 ** 63, OverflowError, "field: loc.zip"),
    ])
    def test_query_comparison_values(self, notes_db, path, value, cls, note):
        collection = "g" if path == ["loc", "zip"] else "c"
        with pytest.raises(cls) as info:
            notes_db.collection(collection).where(path, value)
        assert info.value.__notes__ == [note]
        query = notes_db.collection(collection).gte_where("id", 0)
        with pytest.raises(cls) as info:
            query.lt_where(path, value)
        assert info.value.__notes__ == [note]

    def test_backfill_value(self, notes_db):
        with pytest.raises(TypeError) as info:
            notes_db.backfill_field_at_path("g", ["loc", "zip"], "x")
        assert info.value.__notes__ == ["field: loc.zip"]

    def test_model_insert_and_update(self):
        @dataclasses.dataclass
        class Tagged:
            __quillstore_primary_key__ = "id"
            id: int
            tags: list[str]

        db = Database.open_in_memory()
        tagged = models.collection(db, Tagged)
        with pytest.raises(TypeError) as info:
            tagged.insert(Tagged(1, ["a", 2]))
        assert info.value.__notes__ == ["field: tags[1]"]
        tagged.insert(Tagged(1, ["a"]))
        with pytest.raises(TypeError) as info:
            tagged.update(1, {"tags": ["a", "b", 3]})
        assert info.value.__notes__ == ["field: tags[2]"]
        assert tagged.get(1) == Tagged(1, ["a"])

    def test_async_insert_notes_at_the_call(self, notes_db):
        async def main():
            adb = await AsyncDatabase.open_snapshot_bytes(notes_db.snapshot_bytes())
            with pytest.raises(TypeError) as info:
                adb.insert("c", {"id": 1, "tags": [1]})
            assert info.value.__notes__ == ["field: tags[0]"]

        asyncio.run(main())
