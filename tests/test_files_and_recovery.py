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
from quillstore import Database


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
