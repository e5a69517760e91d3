"""The command-line tool, run as `python -m quillstore` on real files."""

import asyncio
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import uuid

import pytest

import quillstore
from quillstore import Database

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(quillstore.__file__)))

FIELDS = [
    {"path": ["sku"], "type": "string"},
    {"path": ["in_stock"], "type": "bool"},
    {"path": ["count"], "type": "int64"},
    {"path": ["serial"], "type": "uint64"},
    {"path": ["price"], "type": "float64"},
    {"path": ["blob"], "type": "bytes"},
    {"path": ["ref"], "type": "uuid"},
    {"path": ["added"], "type": "timestamp"},
    {"path": ["note"], "type": {"optional": "string"}},
    {"path": ["tags"], "type": {"list": "string"}},
    {"path": ["color"], "type": {"enum": ["red", "green"]}},
    {"path": ["dims"], "type": {"object": [
        {"path": ["w"], "type": "float64"},
        {"path": ["parts"], "type": {"list": {"object": [{"path": ["id"], "type": "bytes"}]}}},
    ]}},
    {"path": ["origin", "city"], "type": "string"},
    {"path": ["origin", "zip"], "type": {"optional": "uint64"}},
]
INDEXES = [
    {"name": "by_ref", "path": ["ref"], "kind": "unique"},
    {"name": "by_color", "path": ["color"], "kind": "index"},
]


def item(n, **changes):
    row = {
        "sku": f"sku-{n:03d}",
        "in_stock": n % 2 == 0,
        "count": -(2**63) if n == 1 else n * 10,
        "serial": 2**64 - 1 if n == 1 else n,
        "price": [math.nan, math.inf, -0.0, 1.5][n % 4],
        "blob": bytes([0, 1, 2, 255, n % 256]),
        "ref": uuid.UUID(int=n),
        "added": -1 if n == 2 else 1_700_000_000_000_000 + n,
        "note": None if n % 3 else f'line\n"{n}" é',
        "tags": ["a", "b"][: n % 3],
        "color": "red" if n % 2 else "green",
        "dims": {"w": 0.25 * n, "parts": [{"id": b"\xff\x00"}] * (n % 2)},
        "origin": {"city": "Zürich", "zip": None if n % 2 else 2**60},
    }
    row.update(changes)
    return row


def make_items(path, count=6):
    db = Database.open(str(path))
    db.register_collection("items", json.dumps(FIELDS), "sku", json.dumps(INDEXES))
    db.insert_many("items", [item(n) for n in range(1, count + 1)])
    return db


def run_cli(*args, stdin=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [PACKAGE_PARENT, env.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-m", "quillstore", *map(str, args)],
        input=stdin, capture_output=True, text=True, env=env, timeout=60,
    )


def assert_one_line_error(result, status=1, contains=""):
    assert result.returncode == status, (result.stdout, result.stderr)
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("quillstore: error: ")
    assert contains in lines[0]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """The items file made once, with its dump and schema as the tool prints them."""
    path = tmp_path_factory.mktemp("source") / "items.qdb"
    make_items(path)  # dropped at once: the tool runs in another process
    dump, schema = run_cli("dump", path, "items"), run_cli("schema", path, "items")
    assert dump.returncode == 0 and schema.returncode == 0, (dump.stderr, schema.stderr)
    return path, dump.stdout, schema.stdout


@pytest.fixture
def items_path(source, tmp_path):
    """A copy of the items file for one test to use and change."""
    path = tmp_path / "items.qdb"
    shutil.copyfile(source[0], path)
    return path


def test_info_reports_format_collections_log_and_recovery(items_path):
    result = run_cli("info", items_path, "--json")
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    assert info["format_version"] == "0.6"
    assert info["file_bytes"] == os.path.getsize(items_path)
    assert info["checkpoint_offset"] is None
    assert info["log_bytes_since_checkpoint"] == info["file_bytes"] - 8224
    assert info["recovery"] == {"strict_open": "accepted", "auto_truncate_cuts_bytes": 0}
    (items,) = info["collections"]
    assert (items["name"], items["rows"], items["schema_version"], items["primary_key"]) == (
        "items", 6, 1, "sku")
    assert [i["name"] for i in items["indexes"]] == ["by_ref", "by_color"]

    assert run_cli("checkpoint", items_path).returncode == 0
    after = json.loads(run_cli("info", items_path, "--json").stdout)
    assert after["checkpoint_offset"] is not None
    assert after["log_bytes_since_checkpoint"] < 200

    text = run_cli("info", items_path).stdout
    assert "format version:  0.6" in text
    assert any(line.split()[:3] == ["items", "6", "1"] for line in text.splitlines())


def test_info_on_a_torn_tail_says_what_each_open_does_and_changes_nothing(items_path):
    size = os.path.getsize(items_path)
    with open(items_path, "ab") as f:
        f.write(b"\x01" * 20)
    result = run_cli("info", items_path, "--json")
    assert result.returncode == 0, result.stderr
    recovery = json.loads(result.stdout)["recovery"]
    assert recovery == {"strict_open": "refused", "reason": "torn_tail", "safe_end": size,
                        "auto_truncate_cuts_bytes": 20}
    assert json.loads(result.stdout)["collections"][0]["rows"] == 6
    assert os.path.getsize(items_path) == size + 20


def test_schema_prints_what_register_collection_takes(tmp_path):
    db = make_items(tmp_path / "s.qdb")
    fields = FIELDS + [{"path": ["extra"], "type": {"optional": "int64"}}]
    db.register_schema_version("items", json.dumps(fields), json.dumps(INDEXES))
    del db
    result = run_cli("schema", tmp_path / "s.qdb", "items")
    assert result.returncode == 0, result.stderr
    schema = json.loads(result.stdout)
    assert schema["name"] == "items"
    assert schema["primary_key"] == "sku"
    assert schema["schema_version"] == 2
    assert schema["indexes"] == INDEXES
    # The printed fields register an identical schema.
    copy = Database.open_in_memory()
    copy.register_collection("items", json.dumps(schema["fields"]), "sku",
                             json.dumps(schema["indexes"]))
    copy.insert("items", dict(item(1), extra=5))
    assert copy.plan_schema_version("items", json.dumps(fields), json.dumps(INDEXES))["change"] == "safe"


def test_dump_then_load_into_a_fresh_file_gives_identical_rows(source, tmp_path):
    items_path, dumped, schema = source
    lines = dumped.splitlines()
    assert len(lines) == 6
    first = json.loads(lines[0])
    # Values JSON cannot carry as they are get their schema-driven forms.
    assert first["serial"] == str(2**64 - 1)
    assert first["count"] == str(-(2**63))
    assert first["blob"] == "AAEC/wE="
    assert first["ref"] == str(uuid.UUID(int=1))
    assert first["dims"]["parts"] == [{"id": "/wA="}]
    assert json.loads(lines[3])["price"] == "NaN"

    schema_file = tmp_path / "items.schema.json"
    schema_file.write_text(schema)
    fresh = tmp_path / "fresh.qdb"
    load = run_cli("load", fresh, "items", "-", "--batch", "4", "--schema", schema_file,
                   stdin=dumped)
    assert load.returncode == 0, load.stderr
    assert load.stdout == 'loaded 6 rows into "items" in 2 batches\n'

    assert run_cli("dump", fresh, "items").stdout == dumped
    original, copy = Database.open(str(items_path), read_only=True), Database.open(str(fresh), read_only=True)
    for n in range(1, 7):
        a, b = original.get("items", f"sku-{n:03d}"), copy.get("items", f"sku-{n:03d}")
        if n % 4 == 0:  # NaN never equals itself
            assert math.isnan(a.pop("price")) and math.isnan(b.pop("price"))
        assert a == b
    assert copy.collection("items").where("ref", uuid.UUID(int=3)).all()[0]["sku"] == "sku-003"


@pytest.mark.parametrize(
    "line, reason",
    [
        ('{"sku": "x", "count": }', "line 4: invalid JSON"),
        ('{"sku": "x", "blob": "not base64!"}', "line 4: field blob: invalid base64"),
        ('{"sku": "x", "dims": {"w": "wide"}}', "line 4: field dims.w: expected a number"),
        (json.dumps({"sku": "x", "color": "blue"}), "line 4: "),  # refused by the database
    ],
)
def test_load_stops_at_a_bad_line_with_the_batches_before_it_committed(
        source, tmp_path, line, reason):
    good = source[1].splitlines()
    schema_file = tmp_path / "schema.json"
    schema_file.write_text(source[2])
    source = tmp_path / "rows.jsonl"
    source.write_text("\n".join(good[:3] + [line] + good[3:]) + "\n")
    target = tmp_path / "target.qdb"
    result = run_cli("load", target, "items", source, "--batch", "2", "--schema", schema_file)
    assert_one_line_error(result, contains=reason)
    assert "the 2 rows before line 3 were committed" in result.stderr
    rows = Database.open(str(target), read_only=True).collection("items").all()
    assert [r["sku"] for r in rows] == ["sku-001", "sku-002"]


def test_check_passes_a_sound_file(items_path):
    result = run_cli("check", items_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"ok: {items_path}: 1 collections, 6 rows, 12 index entries\n"
    report = json.loads(run_cli("check", items_path, "--json").stdout)
    assert (report["ok"], report["rows"], report["index_entries"]) == (True, 6, 12)


def flip_byte(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        value = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([value ^ 0x40]))


def cut_tail(path, n):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - n)


@pytest.mark.parametrize(
    "damage, says",
    [
        (lambda p: cut_tail(p, 7), "unclean log tail (torn_tail)"),
        (lambda p: flip_byte(p, 8224 + 3), "damaged: format error: bad segment"),
        (lambda p: flip_byte(p, 0), "damaged: format error: bad magic"),
        (lambda p: flip_byte(p, os.path.getsize(p) // 2), "damaged log data at offset"),
        (lambda p: open(p, "wb").close(), "empty file, not a database image"),
    ],
    ids=["truncated tail", "segment header", "file header", "middle", "empty"],
)
def test_check_fails_a_damaged_file_with_one_line(tmp_path, damage, says):
    path = tmp_path / "d.qdb"
    db = make_items(path, count=40)
    db.insert("items", item(99))  # a last group after the bulk one
    del db
    damage(path)
    result = run_cli("check", path)
    assert_one_line_error(result, contains=says)
    assert "Traceback" not in result.stderr


def test_sql_prints_a_table_and_json_rows(items_path):
    result = run_cli("sql", items_path,
                     "SELECT sku, serial, blob, origin.city FROM items WHERE color = ? AND count < ?",
                     '"red"', "40")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["sku", "serial", "blob", "origin.city"]
    assert lines[2].split() == ["sku-001", str(2**64 - 1), "AAEC/wE=", "Zürich"]
    assert lines[3].split()[0] == "sku-003"
    assert lines[-1] == "(2 rows)"

    rows = run_cli("sql", items_path, "SELECT sku, ref, note FROM items LIMIT 2", "--json")
    assert [json.loads(line) for line in rows.stdout.splitlines()] == [
        {"sku": "sku-001", "ref": str(uuid.UUID(int=1)), "note": None},
        {"sku": "sku-002", "ref": str(uuid.UUID(int=2)), "note": None},
    ]


def test_maintenance_commands_keep_the_content(source, items_path, tmp_path):
    expected = source[1]
    copy, snapshot, restored = tmp_path / "copy.qdb", tmp_path / "snap.qdb", tmp_path / "r.qdb"
    for args in (["compact", items_path, "--to", copy], ["compact", items_path],
                 ["snapshot", items_path, snapshot], ["restore", snapshot, restored]):
        result = run_cli(*args)
        assert result.returncode == 0, (args, result.stderr)
    for path in (items_path, copy, snapshot, restored):
        assert run_cli("dump", path, "items").stdout == expected
    # Nothing is overwritten without --force.
    assert_one_line_error(run_cli("restore", snapshot, restored), contains="--force")
    assert run_cli("restore", snapshot, restored, "--force").returncode == 0


@pytest.mark.parametrize(
    "args, status, says",
    [
        (["info", "{missing}"], 1, "no such database file"),
        (["dump", "{missing}", "items"], 1, "no such database file"),
        (["checkpoint", "{missing}"], 1, "no such database file"),
        (["load", "{missing}", "items"], 1, "give --schema"),
        (["restore", "{missing}", "{items}.2"], 1, "no such snapshot file"),
        (["dump", "{items}", "nope"], 1, 'unknown collection name "nope"'),
        (["schema", "{items}", "nope"], 1, 'unknown collection name "nope"'),
        (["sql", "{items}", "SELEC * FROM items"], 1, "expected keyword select"),
        (["sql", "{items}", "SELECT * FROM items WHERE count = ?", "abc"], 2, "not a JSON value"),
        (["sql", "{items}", "SELECT * FROM items WHERE count = ?", '"x"'], 1, ""),
        (["load", "{items}", "items", "--batch", "0"], 2, "--batch"),
        ([], 2, "required: COMMAND"),
        (["frobnicate"], 2, "invalid choice"),
        (["info"], 2, "required: FILE"),
        (["dump", "{items}", "items", "--bogus"], 2, "unrecognized arguments"),
    ],
)
def test_errors_are_one_line_with_a_nonzero_status(items_path, tmp_path, args, status, says):
    values = {"missing": tmp_path / "missing.qdb", "items": items_path}
    result = run_cli(*[a.format(**values) for a in args])
    assert result.returncode == status, result.stderr
    # Usage errors come from the command's own parser ("quillstore info: error: ...").
    error_lines = [l for l in result.stderr.splitlines() if re.match(r"quillstore( \w+)?: error: ", l)]
    assert len(error_lines) == 1 and says in error_lines[0], result.stderr
    assert "Traceback" not in result.stderr
    assert not (tmp_path / "missing.qdb").exists()


def test_dump_into_a_closed_pipe_ends_quietly(tmp_path):
    path = tmp_path / "big.qdb"
    db = make_items(path, count=0)
    db.insert_many("items", [item(n, sku=f"k{n:06d}") for n in range(5000)])
    del db
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    proc = subprocess.Popen([sys.executable, "-m", "quillstore", "dump", str(path), "items"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    assert json.loads(proc.stdout.readline())["sku"] == "k000000"
    proc.stdout.close()
    with proc.stderr:
        stderr = proc.stderr.read().decode()
    assert proc.wait(timeout=60) != 0
    assert stderr == ""


def test_an_interrupted_dump_says_so_without_a_traceback(tmp_path):
    path = tmp_path / "big.qdb"
    db = make_items(path, count=0)
    db.insert_many("items", [item(n, sku=f"k{n:06d}") for n in range(5000)])
    del db
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    # A shell that starts its background jobs with SIGINT ignored passes that
    # on, and an interpreter started so keeps ignoring it: the tool gets the
    # default action back, as it has when run from a terminal.
    proc = subprocess.Popen([sys.executable, "-m", "quillstore", "dump", str(path), "items"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # The rows fill the pipe many times over: the dump cannot end before the
    # signal, whatever the timing.
    proc.stdout.readline()
    proc.send_signal(signal.SIGINT)
    _, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 130
    assert stderr.decode() == "quillstore: error: interrupted\n"


def test_read_only_commands_work_beside_a_writer_in_another_process(items_path):
    writer = subprocess.Popen(
        [sys.executable, "-c",
         "import sys; from quillstore import Database; db = Database.open(sys.argv[1]); "
         "print('open', flush=True); sys.stdin.read()", str(items_path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=PACKAGE_PARENT))
    try:
        assert writer.stdout.readline() == "open\n"
        dump = run_cli("dump", items_path, "items")
        assert dump.returncode == 0, dump.stderr
        assert len(dump.stdout.splitlines()) == 6
        assert "open for writing in another process" in dump.stderr
        info = run_cli("info", items_path, "--json")
        assert json.loads(info.stdout)["collections"][0]["rows"] == 6
        # A check needs the strict open the writer's lock refuses.
        assert_one_line_error(run_cli("check", items_path), contains="locked")
    finally:
        writer.communicate("", timeout=30)


def test_the_introspection_methods_have_async_twins(items_path):
    async def read():
        db = await quillstore.AsyncDatabase.open(str(items_path), read_only=True)
        rows = []
        await db.scan_rows("items", rows.append)
        return rows, await db.verify(), await db.collection_info("items"), await db.storage_info()

    rows, report, info, storage = asyncio.run(read())
    assert [r["sku"] for r in rows] == [f"sku-{n:03d}" for n in range(1, 7)]
    assert (report["rows"], report["problems"]) == (6, [])
    assert info["row_count"] == 6
    assert storage["file_bytes"] == os.path.getsize(items_path)
