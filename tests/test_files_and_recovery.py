"""Database files on disk: read-only media, read-only handles, permissions of
replaced files, leftovers of interrupted compactions, damaged tails and files
replaced under an open handle."""
import json
import os
import shutil
import stat
import tempfile

import pytest

from conftest import USERS_FIELDS
from quillstore import (
    Database,
    QuillStoreFormatError,
    QuillStoreSchemaError,
    QuillStoreValidationError,
)


def users_file_db(path):
    db = Database.open(path)
    db.register_collection("users", USERS_FIELDS, "id")
    return db


def in_child(body, *, unprivileged=False):
    """Runs `body()` in a forked child and returns what it returned (a str),
    or the text of the exception it raised. With `unprivileged`, the child
    first gives up root for the "nobody" user: file modes do not stop root."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            if unprivileged and os.getuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            try:
                outcome = body()
            except Exception as error:  # reported to the parent
                outcome = f"{type(error).__name__}: {error}"
            os.write(write_end, outcome.encode())
        finally:
            os._exit(0)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 4096):
        chunks.append(chunk)
    os.close(read_end)
    os.waitpid(pid, 0)
    return b"".join(chunks).decode()


class TestReadOnlyMedia:
    @pytest.fixture
    def ro_dir(self):
        # Not under pytest's tmp_path: its parents are closed to other users.
        base = tempfile.mkdtemp()
        os.chmod(base, 0o755)
        directory = os.path.join(base, "ro")
        os.mkdir(directory, 0o755)
        yield directory
        os.chmod(directory, 0o755)
        shutil.rmtree(base)

    @pytest.mark.parametrize("keep_lock_file", [True, False])
    def test_read_only_open_in_a_directory_the_user_cannot_write(self, ro_dir, keep_lock_file):
        path = os.path.join(ro_dir, "db.qdb")
        db = users_file_db(path)
        db.insert("users", {"id": 1, "name": "a"})
        del db
        if not keep_lock_file:
            os.unlink(path + ".writer.lock")
        os.chmod(ro_dir, 0o555)

        def read():
            return Database.open(path, read_only=True).get("users", 1)["name"]

        assert in_child(read, unprivileged=True) == "a"


class TestReadOnlyHandles:
    WRITES = {
        "insert": lambda db: db.insert("users", {"id": 5, "name": "e"}),
        "delete": lambda db: db.delete("users", 1),
        "register_collection": lambda db: db.register_collection("more", USERS_FIELDS, "id"),
        "register_schema_version": lambda db: db.register_schema_version("users", USERS_FIELDS),
        "forced schema version": lambda db: db.register_schema_version(
            "users", USERS_FIELDS, force=True),
        "backfill_top_level_field": lambda db: db.backfill_top_level_field("users", "age", 3),
        "backfill_field_at_path": lambda db: db.backfill_field_at_path("users", ["age"], 3),
        "rebuild_indexes": lambda db: db.rebuild_indexes("users"),
        "checkpoint": lambda db: db.checkpoint(),
        "transaction": lambda db: TestReadOnlyHandles.write_in_transaction(db),
    }

    @staticmethod
    def write_in_transaction(db):
        with db.transaction():
            db.insert("users", {"id": 6, "name": "f"})

    @pytest.mark.parametrize("attached", [True, False], ids=["attached", "reading the file"])
    def test_every_write_fails_with_the_read_only_error(self, db_path, attached):
        writer = users_file_db(db_path)
        writer.insert("users", {"id": 1, "name": "a"})
        if not attached:
            del writer
        reader = Database.open(db_path, read_only=True)
        with open(db_path, "rb") as f:
            before = f.read()
        for name, write in self.WRITES.items():
            with pytest.raises(OSError) as info:
                write(reader)
            assert str(info.value) == "database opened read-only", name
        with pytest.raises(OSError, match="compact_in_place needs a writable database"):
            reader.compact()
        with open(db_path, "rb") as f:
            assert f.read() == before
        assert reader.get("users", 1) == {"age": None, "id": 1, "name": "a"}

    def test_writable_open_beside_a_reader_of_another_process_says_so(self, db_path):
        users_file_db(db_path)  # creates the file; the handle is dropped at once
        to_child_r, to_child_w = os.pipe()
        to_parent_r, to_parent_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(to_child_w)
                os.close(to_parent_r)
                reader = Database.open(db_path, read_only=True)
                os.write(to_parent_w, b"ready")
                os.read(to_child_r, 1)  # holds the reader until the parent closes the pipe
                del reader
            finally:
                os._exit(0)
        os.close(to_child_r)
        os.close(to_parent_w)
        try:
            assert os.read(to_parent_r, 5) == b"ready"
            with pytest.raises(OSError) as info:
                Database.open(db_path)
            assert str(info.value) == f'database file is in use by another process: "{db_path}"'
        finally:
            os.close(to_child_w)
            os.close(to_parent_r)
            os.waitpid(pid, 0)
        Database.open(db_path)  # the reader is gone


class TestReplacedFilePermissions:
    def test_compact_and_restore_keep_an_owner_only_database_owner_only(self, db_path, tmp_path):
        snapshot = str(tmp_path / "snap.qdb")
        users_file_db(snapshot).insert("users", {"id": 2, "name": "s"})
        db = users_file_db(db_path)
        db.insert("users", {"id": 1, "name": "a"})
        os.chmod(db_path, 0o600)
        db.compact()
        assert stat.S_IMODE(os.stat(db_path).st_mode) == 0o600
        assert db.get("users", 1)["name"] == "a"
        del db
        Database.restore_snapshot(snapshot, db_path)
        assert stat.S_IMODE(os.stat(db_path).st_mode) == 0o600
        assert Database.open(db_path).get("users", 2)["name"] == "s"


class TestCompactionLeftovers:
    def test_writable_open_removes_the_copies_an_interrupted_compaction_left(self, db_path):
        users_file_db(db_path).insert("users", {"id": 1, "name": "a"})
        leftovers = [f"{db_path}.compact.77.1700000000000000001.{end}" for end in ("tmp", "bak")]
        unrelated = f"{db_path}.restore.77.1700000000000000001.tmp"
        for name in leftovers + [unrelated]:
            shutil.copyfile(db_path, name)
        Database.open(db_path, read_only=True)
        assert all(os.path.exists(name) for name in leftovers)
        db = Database.open(db_path)
        assert not any(os.path.exists(name) for name in leftovers)
        assert os.path.exists(unrelated)
        assert db.get("users", 1)["name"] == "a"


def cut_file(path, n):
    size = os.path.getsize(path)
    os.truncate(path, size - n)
    return size - n


class TestDamagedTails:
    @pytest.mark.parametrize("cut", [1, 10, 50])
    def test_strict_open_of_a_file_cut_short_reports_the_unclean_tail(self, db_path, cut):
        db = users_file_db(db_path)
        db.insert("users", {"id": 1, "name": "a"})
        del db
        size = os.path.getsize(db_path)
        cut_file(db_path, cut)
        with pytest.raises(QuillStoreFormatError) as info:
            Database.open(db_path, read_only=True)
        # The last 50 bytes are the anchor after the last group.
        assert info.value.details == {
            "reason": "torn_tail",
            "safe_end": str(size - 50),
            "variant": "unclean_log_tail",
        }
        assert str(info.value).startswith("format error: unclean log tail (strict open): torn_tail")
        db = Database.open(db_path)
        assert db.recovery_info["truncated_bytes"] == 50 - cut
        assert db.get("users", 1)["name"] == "a"

    def test_auto_truncate_says_why_it_will_not_cut_damage_before_whole_groups(self, db_path):
        db = users_file_db(db_path)
        db.insert("users", {"id": 1, "name": "a"})
        db.insert("users", {"id": 2, "name": "b"})
        del db
        with open(db_path, "r+b") as f:
            data = bytearray(f.read())
            segments = list(segments_of(bytes(data)))
            record = next(s for s in segments if s[1] == 2)
            begin = max(s[0] for s in segments if s[1] == 6 and s[0] < record[0])
            data[record[0] + 32 + record[2] - 1] ^= 0x5A  # the record's last payload byte
            f.seek(0)
            f.write(data)
        with pytest.raises(QuillStoreFormatError) as info:
            Database.open(db_path, recovery="auto_truncate")
        assert info.value.code == "format"
        assert str(info.value) == (
            "format error: unclean log tail (auto-truncate refused: whole committed groups "
            f"follow the damage at offset {record[0]}): uncommitted_transaction; "
            f"safe truncate end offset {begin}"
        )
        assert info.value.details["variant"] == "unclean_log_tail"
        assert info.value.details["damage_offset"] == str(record[0])
        with pytest.raises(QuillStoreFormatError, match=r"\(strict open\)"):
            Database.open(db_path, recovery="strict")


    @pytest.mark.parametrize("fragment", [b"TS", b"TSG0\x00\x00", b"g" * 32])
    def test_a_torn_header_followed_by_zeros_is_cut(self, db_path, fragment):
        db = users_file_db(db_path)
        db.insert("users", {"id": 1, "name": "a"})
        del db
        size = os.path.getsize(db_path)
        with open(db_path, "ab") as f:
            f.write(fragment + bytes(300))
        with pytest.raises(QuillStoreFormatError, match=f"torn_tail; safe truncate end offset {size}$"):
            Database.open(db_path, recovery="strict")
        db = Database.open(db_path, recovery="auto_truncate")
        assert db.recovery_info == {
            "truncated_bytes": len(fragment) + 300,
            "truncate_reason": "torn_tail",
        }
        assert db.get("users", 1)["name"] == "a"


def segments_of(image):
    """(offset, kind, payload length) of each segment of the log."""
    offset = 8224
    while offset + 32 <= len(image):
        kind = int.from_bytes(image[offset + 6:offset + 8], "little")
        length = int.from_bytes(image[offset + 12:offset + 20], "little")
        yield offset, kind, length
        offset += 32 + length


class TestRegistrationRefusesUnwritableSchemas:
    @pytest.mark.parametrize(
        "extra, error, message",
        [
            ([{"path": ["name"], "type": "int64"}], QuillStoreValidationError,
             "validation error at name: field path declared more than once"),
            ([{"path": ["s"] * 256, "type": "string"}], QuillStoreSchemaError,
             "schema error: invalid field path"),
            ([{"path": ["a", "x" * 65536], "type": "string"}], QuillStoreSchemaError,
             "schema error: invalid field path"),
        ],
        ids=["path twice", "256 segments", "long segment"],
    )
    def test_collection_and_version_are_refused(self, db, extra, error, message):
        fields = json.dumps(json.loads(USERS_FIELDS) + extra)
        with pytest.raises(error) as info:
            db.register_collection("other", fields, "id")
        assert str(info.value) == message
        for force in (False, True):
            with pytest.raises(error) as info:
                db.register_schema_version("users", fields, force=force)
            assert str(info.value) == message
        assert db.collection_names() == ["users"]
        db.insert("users", {"id": 1, "name": "a"})


class TestFileReplacedUnderAHandle:
    def test_checkpoint_compaction_and_attaching_refuse_a_replaced_file(self, db_path, tmp_path):
        db = users_file_db(db_path)
        db.insert("users", {"id": 1, "name": "a"})
        theirs = tmp_path / "theirs"
        theirs.write_bytes(b"their file")
        os.replace(theirs, db_path)
        message = f'database file was replaced or removed since it was opened: "{db_path}"'
        for operation in (db.checkpoint, db.compact,
                          lambda: db.compact_to(str(tmp_path / "copy.qdb")),
                          lambda: Database.open(db_path, read_only=True)):
            with pytest.raises(OSError) as info:
                operation()
            assert str(info.value) == message
        with open(db_path, "rb") as f:
            assert f.read() == b"their file"
        assert not os.path.exists(tmp_path / "copy.qdb")
