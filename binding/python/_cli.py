"""The command-line tool: ``python -m quillstore`` (or ``quillstore``).

Every command takes the database file as its first argument:
``quillstore COMMAND FILE [ARGUMENTS...]``. Commands that only read open the
file read-only with strict recovery, so they never change it; commands that
write open it writable and refuse a damaged tail unless ``--recover`` asks
for it to be cut. Errors print one line, ``quillstore: error: ...``, and exit
with status 1 (2 for a usage error).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence, TextIO, Tuple

import quillstore
from quillstore import Database

from ._cli_codec import CodecError, RowCodec, generic_value
from ._cli_output import Progress, cell_text, render_table

__all__ = ["main"]

PROG = "quillstore"
DEFAULT_BATCH = 1000
# Rows of an SQL result that decide the table's column widths; later rows
# are printed as they come, so a large result never sits in memory whole.
TABLE_SAMPLE = 500


class CliError(Exception):
    """A failure reported as one line and a non-zero exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.message = message
        self.status = status


# ---- Opening ------------------------------------------------------------------


def require_file(path: str, what: str = "database file") -> None:
    if not os.path.exists(path):
        raise CliError(f"no such {what}: {path}")
    if not os.path.isfile(path):
        raise CliError(f"not a file: {path}")


def require_image(path: str) -> None:
    """An existing file for a read-only open. An empty file is refused here:
    a read-only open cannot lay out the new image a writable open would."""
    require_file(path)
    if os.path.getsize(path) == 0:
        raise CliError(f"{path}: empty file, not a database image")


def is_lock_conflict(error: OSError) -> bool:
    return "locked by another process" in str(error)


def open_read_only(path: str, copy_when_locked: bool) -> Database:
    """A strict read-only open. When another process holds the writer's
    lock, `copy_when_locked` reads a copy of the file's bytes instead (a
    torn tail of an unfinished write is left out of that copy)."""
    require_image(path)
    try:
        return Database.open(path, read_only=True)
    except OSError as error:
        if not (copy_when_locked and is_lock_conflict(error)):
            raise
    note(f"{path} is open for writing in another process; reading a copy of its bytes")
    return Database.open_snapshot(path)


def open_writable(path: str, recover: bool, create: bool = False) -> Database:
    if not create:
        require_file(path)
    try:
        return Database.open(path, recovery="auto_truncate" if recover else "strict")
    except quillstore.QuillStoreFormatError as error:
        if variant_of(error) != "unclean_log_tail" or recover:
            raise
        state = recovery_state(path, error)
        hint = "; give --recover to cut it" if state["auto_truncate_cuts_bytes"] is not None else ""
        raise CliError(f"{path}: {recovery_sentence(state)}{hint}") from None


def variant_of(error: BaseException) -> Optional[str]:
    details = getattr(error, "details", None)
    return details.get("variant") if isinstance(details, dict) else None


# ---- Recovery state -------------------------------------------------------------


def recovery_state(path: str, strict_error: Optional[BaseException]) -> Dict[str, Any]:
    """What a strict open and an auto-truncating open make of the file,
    found without changing it (the auto-truncating open runs on a copy)."""
    if strict_error is None:
        return {"strict_open": "accepted", "auto_truncate_cuts_bytes": 0}
    details: Dict[str, str] = getattr(strict_error, "details", {})
    safe_end = int(details["safe_end"])
    state: Dict[str, Any] = {
        "strict_open": "refused",
        "reason": details["reason"],
        "safe_end": safe_end,
    }
    try:
        Database.open_snapshot(path)
    except quillstore.QuillStoreFormatError as error:
        if variant_of(error) != "unclean_log_tail":
            raise
        state["auto_truncate_cuts_bytes"] = None
        state["auto_truncate_refused_damage_offset"] = int(error.details["damage_offset"])
        return state
    state["auto_truncate_cuts_bytes"] = os.stat(path).st_size - safe_end
    return state


def recovery_sentence(state: Dict[str, Any]) -> str:
    if state["strict_open"] == "accepted":
        return "clean (a strict open accepts it; an auto-truncating open cuts nothing)"
    if state["auto_truncate_cuts_bytes"] is None:
        return (
            f"damaged log data at offset {state['auto_truncate_refused_damage_offset']}, "
            "followed by whole committed groups: neither a strict nor an auto-truncating "
            f"open accepts it (the log is whole up to offset {state['safe_end']}, "
            f"{state['reason']})"
        )
    text = (
        f"unclean log tail ({state['reason']}) from offset {state['safe_end']}: "
        "a strict open refuses it"
    )
    return text + f"; an auto-truncating open would cut {state['auto_truncate_cuts_bytes']} bytes"


def open_examined(path: str) -> Tuple[Database, Dict[str, Any]]:
    """The database as a read-only tool sees it, with its recovery state. A
    file a strict open refuses for its tail is read from a copy cut as an
    auto-truncating open would cut it."""
    require_image(path)
    try:
        db = Database.open(path, read_only=True)
        return db, recovery_state(path, None)
    except quillstore.QuillStoreFormatError as error:
        if variant_of(error) != "unclean_log_tail":
            raise
        state = recovery_state(path, error)
        if state["auto_truncate_cuts_bytes"] is None:
            raise CliError(f"{path}: {recovery_sentence(state)}") from None
        return Database.open_snapshot(path), state
    except OSError as error:
        if not is_lock_conflict(error):
            raise
        note(f"{path} is open for writing in another process; reading a copy of its bytes")
        return Database.open_snapshot(path), {"strict_open": "not tried (locked by a writer)"}


# ---- Output helpers ---------------------------------------------------------------


def note(text: str) -> None:
    sys.stderr.write(f"{PROG}: note: {text}\n")


def print_json(value: Any) -> None:
    sys.stdout.write(json.dumps(value, indent=2, ensure_ascii=False) + "\n")


def quoted(name: str) -> str:
    return json.dumps(name, ensure_ascii=False)


# ---- info ---------------------------------------------------------------------------


def cmd_info(args: argparse.Namespace) -> int:
    path: str = args.file
    db, recovery = open_examined(path)
    storage = db.storage_info()
    collections: List[Dict[str, Any]] = []
    for name in db.collection_names():
        details = db.collection_info(name)
        collections.append(
            {
                "name": name,
                "rows": details["row_count"],
                "schema_version": details["schema_version"],
                "primary_key": details["primary_key"],
                "indexes": details["indexes"],
            }
        )
    report = {
        "path": path,
        "file_bytes": os.stat(path).st_size,
        "format_version": f"{storage['format_major']}.{storage['format_minor']}",
        "format_major": storage["format_major"],
        "format_minor": storage["format_minor"],
        "checkpoint_offset": storage["checkpoint_offset"],
        "log_bytes_since_checkpoint": storage["log_bytes_since_checkpoint"],
        "recovery": recovery,
        "collections": collections,
    }
    if args.json:
        print_json(report)
        return 0
    checkpoint = storage["checkpoint_offset"]
    where = f"checkpoint at offset {checkpoint}" if checkpoint is not None else "no checkpoint"
    recovery_text = (
        recovery_sentence(recovery) if "safe_end" in recovery or recovery["strict_open"] == "accepted"
        else recovery["strict_open"]
    )
    lines = [
        f"file:            {path}",
        f"size:            {report['file_bytes']} bytes",
        f"format version:  {report['format_version']}",
        f"log to replay:   {storage['log_bytes_since_checkpoint']} bytes since the last "
        f"checkpoint ({where})",
        f"recovery:        {recovery_text}",
        f"collections:     {len(collections)}",
    ]
    if collections:
        rows = [
            [
                cell_text(c["name"]),
                str(c["rows"]),
                str(c["schema_version"]),
                cell_text(c["primary_key"]),
                ", ".join(
                    f"{i['name']} ({i['kind']} on {'.'.join(i['path'])})" for i in c["indexes"]
                )
                or "-",
            ]
            for c in collections
        ]
        lines.append("")
        lines.extend(render_table(["NAME", "ROWS", "SCHEMA", "PRIMARY KEY", "INDEXES"], rows))
    sys.stdout.write("\n".join(lines) + "\n")
    return 0


# ---- check ----------------------------------------------------------------------------


def cmd_check(args: argparse.Namespace) -> int:
    path: str = args.file
    require_image(path)
    try:
        db = Database.open(path, read_only=True, recovery="strict")
    except quillstore.QuillStoreFormatError as error:
        if variant_of(error) == "unclean_log_tail":
            problem = recovery_sentence(recovery_state(path, error))
        else:
            problem = f"damaged: {error}"
        return check_failed(args, path, [problem])
    except quillstore.QuillStoreSchemaError as error:
        return check_failed(args, path, [f"the log does not replay: {error}"])
    report = db.verify()
    problems: List[str] = report["problems"]
    if problems:
        return check_failed(args, path, problems)
    collections = len(db.collection_names())
    if args.json:
        print_json(
            {
                "path": path,
                "ok": True,
                "collections": collections,
                "rows": report["rows"],
                "index_entries": report["index_entries"],
                "problems": [],
            }
        )
    else:
        sys.stdout.write(
            f"ok: {path}: {collections} collections, {report['rows']} rows, "
            f"{report['index_entries']} index entries\n"
        )
    return 0


def check_failed(args: argparse.Namespace, path: str, problems: List[str]) -> int:
    if args.json:
        print_json({"path": path, "ok": False, "problems": problems})
    more = f" (and {len(problems) - 1} more problems)" if len(problems) > 1 else ""
    sys.stderr.write(f"{PROG}: error: {path}: {problems[0]}{more}\n")
    return 1


# ---- schema ------------------------------------------------------------------------------


def schema_document(db: Database, name: str) -> Dict[str, Any]:
    details = db.collection_info(name)
    return {
        "name": details["name"],
        "primary_key": details["primary_key"],
        "schema_version": details["schema_version"],
        "fields": json.loads(details["fields_json"]),
        "indexes": json.loads(details["indexes_json"]),
    }


def cmd_schema(args: argparse.Namespace) -> int:
    db = open_read_only(args.file, copy_when_locked=True)
    print_json(schema_document(db, args.name))
    return 0


# ---- dump ----------------------------------------------------------------------------------


def cmd_dump(args: argparse.Namespace) -> int:
    db = open_read_only(args.file, copy_when_locked=True)
    codec = RowCodec(db.collection_info(args.name)["fields_json"])
    write = sys.stdout.write
    encode = codec.encode

    def emit(row: Dict[str, Any]) -> None:
        write(encode(row) + "\n")

    db.scan_rows(args.name, emit)
    sys.stdout.flush()
    return 0


# ---- load ------------------------------------------------------------------------------------


class BadLine(Exception):
    def __init__(self, line: int, reason: str) -> None:
        super().__init__(reason)
        self.line = line
        self.reason = reason


def read_schema_file(path: str) -> Dict[str, Any]:
    try:
        with open(path, encoding="utf-8") as stream:
            document = json.load(stream)
    except json.JSONDecodeError as error:
        raise CliError(f"{path}: not a schema document: {error}") from None
    if not isinstance(document, dict) or not isinstance(document.get("fields"), list):
        raise CliError(f"{path}: not a schema document (the output of `{PROG} schema`)")
    return document


def open_input(name: str) -> TextIO:
    if name == "-":
        return sys.stdin
    require_file(name, "input file")
    return open(name, encoding="utf-8")


def describe(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror and error.filename:
        return f"{error.filename}: {error.strerror}"
    text = str(error)
    return text if text else type(error).__name__


class _RollBack(Exception):
    """Leaves the search transaction of first_refused, rolling it back."""


def first_refused(db: Database, name: str, batch: List[Tuple[int, Dict[str, Any]]]) -> BadLine:
    """The row of a refused batch that the database refuses, found by
    inserting the batch row by row in a transaction that is rolled back."""
    bad: Optional[BadLine] = None
    try:
        with db.transaction():
            for line, row in batch:
                try:
                    db.insert(name, row)
                except (ValueError, TypeError, OverflowError) as error:
                    bad = BadLine(line, describe(error))
                    raise _RollBack() from None
            raise _RollBack()  # every row went in alone: roll back all the same
    except _RollBack:
        pass
    if bad is None:
        first, last = batch[0][0], batch[-1][0]
        return BadLine(first, f"the batch of lines {first}-{last} was refused")
    return bad


def cmd_load(args: argparse.Namespace) -> int:
    path: str = args.file
    name: str = args.name
    if args.batch < 1:
        raise CliError("--batch must be at least 1", status=2)
    schema = read_schema_file(args.schema) if args.schema else None
    exists = os.path.exists(path)
    if not exists and schema is None:
        raise CliError(f"no such database file: {path} (give --schema to create it)")
    stream = open_input(args.input)
    db = open_writable(path, args.recover, create=not exists)
    if name not in db.collection_names():
        if schema is None:
            raise CliError(f"no collection {quoted(name)} in {path} (give --schema to create it)")
        if not schema.get("primary_key"):
            raise CliError(f"{args.schema}: the schema names no primary key")
        db.register_collection(
            name,
            json.dumps(schema["fields"]),
            schema["primary_key"],
            json.dumps(schema.get("indexes") or []),
        )
    codec = RowCodec(db.collection_info(name)["fields_json"])
    progress = Progress()
    loaded = 0
    batches = 0
    batch: List[Tuple[int, Dict[str, Any]]] = []

    def flush() -> None:
        nonlocal loaded, batches
        if not batch:
            return
        try:
            db.insert_many(name, [row for _, row in batch])
        except (ValueError, TypeError, OverflowError):
            raise first_refused(db, name, batch) from None
        loaded += len(batch)
        batches += 1
        batch.clear()
        progress.update(f"loaded {loaded:,} rows into {name}")

    try:
        with stream:
            for number, text in enumerate(stream, 1):
                if not text.strip():
                    continue
                try:
                    batch.append((number, codec.decode(text)))
                except CodecError as error:
                    raise BadLine(number, str(error)) from None
                if len(batch) >= args.batch:
                    flush()
            flush()
    except BadLine as bad:
        progress.clear()
        committed = (
            f"the {loaded} rows before line {batch[0][0] if batch else bad.line} were committed"
            if loaded
            else "nothing was committed"
        )
        raise CliError(f"line {bad.line}: {bad.reason}; {committed}") from None
    except UnicodeDecodeError as error:
        progress.clear()
        raise CliError(f"input is not UTF-8 text ({error.reason}); {loaded} rows were committed")
    progress.clear()
    if args.json:
        print_json({"collection": name, "rows": loaded, "batches": batches})
    else:
        sys.stdout.write(f"loaded {loaded} rows into {quoted(name)} in {batches} batches\n")
    return 0


# ---- sql -----------------------------------------------------------------------------------------


def sql_params(texts: Sequence[str]) -> List[Any]:
    params = []
    for i, text in enumerate(texts, 1):
        try:
            params.append(json.loads(text))
        except json.JSONDecodeError:
            raise CliError(
                f"parameter {i} is not a JSON value: {text} (write strings in quotes: '\"text\"')",
                status=2,
            ) from None
    return params


def cmd_sql(args: argparse.Namespace) -> int:
    require_image(args.file)
    params = sql_params(args.params)
    connection = quillstore.dbapi.connect(args.file)
    cursor = connection.cursor()
    cursor.execute(args.statement, params)
    description = cursor.description
    assert description is not None  # set by every successful execute
    columns = [column[0] for column in description]
    out = sys.stdout
    count = 0
    if args.json:
        while True:
            rows = cursor.fetchmany(TABLE_SAMPLE)
            if not rows:
                break
            for row in rows:
                record = {c: generic_value(v) for c, v in zip(columns, row)}
                out.write(json.dumps(record, ensure_ascii=False, allow_nan=False) + "\n")
            count += len(rows)
        return 0
    sample = [[cell_text(generic_value(v)) for v in row] for row in cursor.fetchmany(TABLE_SAMPLE)]
    lines = render_table(columns, sample)
    out.write("\n".join(lines) + "\n")
    count = len(sample)
    widths = [len(part) for part in lines[1].split("  ")]
    while True:
        rows = cursor.fetchmany(TABLE_SAMPLE)
        if not rows:
            break
        for row in rows:
            cells = [cell_text(generic_value(v)) for v in row]
            out.write("  ".join(c.ljust(widths[i]) for i, c in enumerate(cells)).rstrip() + "\n")
        count += len(rows)
    out.write(f"({count} row{'s' if count != 1 else ''})\n")
    return 0


# ---- checkpoint, compact, snapshot, restore ---------------------------------------------------


def storage_report(db: Database, path: str) -> Dict[str, Any]:
    storage = db.storage_info()
    return {
        "path": path,
        "file_bytes": os.stat(path).st_size,
        "checkpoint_offset": storage["checkpoint_offset"],
        "log_bytes_since_checkpoint": storage["log_bytes_since_checkpoint"],
    }


def cmd_checkpoint(args: argparse.Namespace) -> int:
    db = open_writable(args.file, args.recover)
    db.checkpoint()
    report = storage_report(db, args.file)
    if args.json:
        print_json(report)
    else:
        sys.stdout.write(
            f"checkpoint written at offset {report['checkpoint_offset']}; "
            f"file size {report['file_bytes']} bytes\n"
        )
    return 0


def refuse_existing(path: str, force: bool) -> None:
    if os.path.exists(path) and not force:
        raise CliError(f"{path} exists (give --force to overwrite it)")


def cmd_compact(args: argparse.Namespace) -> int:
    path: str = args.file
    db = open_writable(path, args.recover)
    before = os.stat(path).st_size
    if args.to:
        refuse_existing(args.to, args.force)
        db.compact_to(args.to)
        target = args.to
    else:
        db.compact()
        target = path
    after = os.stat(target).st_size
    if args.json:
        print_json({"path": target, "bytes_before": before, "bytes_after": after})
    else:
        sys.stdout.write(f"compacted {path} into {target}: {before} bytes -> {after} bytes\n")
    return 0


def cmd_snapshot(args: argparse.Namespace) -> int:
    refuse_existing(args.dest, args.force)
    db = open_writable(args.file, args.recover)
    db.export_snapshot(args.dest)
    size = os.stat(args.dest).st_size
    if args.json:
        print_json({"path": args.file, "snapshot": args.dest, "bytes": size})
    else:
        sys.stdout.write(f"exported {args.file} to {args.dest} ({size} bytes)\n")
    return 0


def cmd_restore(args: argparse.Namespace) -> int:
    require_file(args.snapshot, "snapshot file")
    refuse_existing(args.dest, args.force)
    # The restore copies bytes without reading them: open the snapshot first
    # so that a file that is no database image is refused before anything
    # is replaced.
    Database.open_snapshot(args.snapshot)
    Database.restore_snapshot(args.snapshot, args.dest)
    size = os.stat(args.dest).st_size
    if args.json:
        print_json({"snapshot": args.snapshot, "path": args.dest, "bytes": size})
    else:
        sys.stdout.write(f"restored {args.snapshot} to {args.dest} ({size} bytes)\n")
    return 0


# ---- The parser ---------------------------------------------------------------------------------

ENCODING_HELP = """\
Rows are JSON objects, one per line, members encoded by their declared types:
bool, string and enum as JSON values; int64, uint64 and timestamp (Unix
microseconds) as JSON integers, written as decimal strings when beyond 2**53;
float64 as numbers, with NaN and infinities as "NaN", "Infinity",
"-Infinity"; bytes as base64 strings; uuid as hyphenated hex strings;
optional values as null when absent; lists and nested objects as JSON arrays
and objects."""

LOAD_HELP = f"""\
Rows are inserted in batches of --batch rows, each batch one transaction
(insert_many): all of it or none of it. A line that cannot be read, or a row
the database refuses, stops the load with its line number: the batches
before that line's batch are committed, that batch and everything after it
are not. A row whose primary key is already present replaces it.

{ENCODING_HELP}"""

EPILOG = """\
Read-only commands (info, check, schema, dump, sql) open the file read-only
and never change it. Exit status: 0 on success, 1 on an error or a failed
check, 2 on a usage error."""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Inspect and maintain QuillStore database files.\n\n"
        "Every command takes the database file first: quillstore COMMAND FILE [ARGUMENTS]\n"
        "(restore: quillstore restore SNAPSHOT DEST). `quillstore COMMAND --help` tells more.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {quillstore.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(
        name: str, help_text: str, run: Callable[[argparse.Namespace], int], epilog: str = ""
    ) -> argparse.ArgumentParser:
        sub = commands.add_parser(
            name,
            help=help_text,
            description=help_text,
            epilog=epilog or None,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        sub.set_defaults(run=run)
        sub.add_argument("file", metavar="FILE", help="the database file")
        return sub

    def json_flag(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--json", action="store_true", help="print machine-readable JSON")

    def recover_flag(sub: argparse.ArgumentParser) -> None:
        sub.add_argument(
            "--recover",
            action="store_true",
            help="cut an unfinished tail off the log before writing (otherwise refused)",
        )

    def force_flag(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--force", action="store_true", help="overwrite an existing file")

    sub = command(
        "info",
        "format version, collections, file size, log since the last checkpoint, recovery state",
        cmd_info,
    )
    json_flag(sub)

    sub = command(
        "check",
        "open strictly and verify every row and every index entry; exit status 0 only when sound",
        cmd_check,
    )
    json_flag(sub)

    sub = command("schema", "a collection's fields and indexes as JSON", cmd_schema)
    sub.add_argument("name", metavar="NAME", help="the collection")
    sub.add_argument("--json", action="store_true", help="JSON output (always the case)")

    sub = command(
        "dump", "every row of a collection as JSON lines, in primary-key order", cmd_dump,
        ENCODING_HELP,
    )
    sub.add_argument("name", metavar="NAME", help="the collection")

    sub = command("load", "insert JSON lines (the dump's encoding) into a collection", cmd_load,
                  LOAD_HELP)
    sub.add_argument("name", metavar="NAME", help="the collection")
    sub.add_argument("input", metavar="INPUT", nargs="?", default="-",
                     help="file of JSON lines, or - for standard input (the default)")
    sub.add_argument("--batch", type=int, default=DEFAULT_BATCH, metavar="N",
                     help=f"rows per transaction (default {DEFAULT_BATCH})")
    sub.add_argument("--schema", metavar="SCHEMA",
                     help="register the collection from this file (the output of "
                          f"`{PROG} schema`) when the database lacks it; creates the file")
    recover_flag(sub)
    json_flag(sub)

    sub = command(
        "sql", "run a SELECT through the read-only DB-API adapter and print a table", cmd_sql,
        "Parameters are JSON values bound to the ? placeholders in order: "
        "'\"text\"', 42, 2.5, true, null.",
    )
    sub.add_argument("statement", metavar="STATEMENT", help='e.g. "SELECT * FROM books WHERE year > ?"')
    sub.add_argument("params", metavar="PARAM", nargs="*", help="a JSON value per ? placeholder")
    sub.add_argument("--json", action="store_true", help="print one JSON object per row")

    sub = command("checkpoint", "write a checkpoint so the next open replays only what follows",
                  cmd_checkpoint)
    recover_flag(sub)
    json_flag(sub)

    sub = command("compact", "rewrite the file with only its live content", cmd_compact)
    sub.add_argument("--to", metavar="PATH", help="write the compacted copy here instead")
    force_flag(sub)
    recover_flag(sub)
    json_flag(sub)

    sub = command("snapshot", "export a snapshot file (a checkpoint, then a copy)", cmd_snapshot)
    sub.add_argument("dest", metavar="PATH", help="the snapshot file to write")
    force_flag(sub)
    recover_flag(sub)
    json_flag(sub)

    sub = commands.add_parser(
        "restore",
        help="replace a database file with a snapshot",
        description="Replace DEST atomically with a copy of SNAPSHOT. No process may have "
                    "DEST open meanwhile.",
    )
    sub.set_defaults(run=cmd_restore)
    sub.add_argument("snapshot", metavar="SNAPSHOT", help="the snapshot file")
    sub.add_argument("dest", metavar="DEST", help="the database file to write")
    force_flag(sub)
    json_flag(sub)
    return parser


# ---- Entry point -----------------------------------------------------------------------------------


def fail(message: str) -> None:
    try:
        sys.stderr.write(f"{PROG}: error: {message}\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def silence_stdout() -> None:
    """Point stdout at /dev/null, so the interpreter's final flush neither
    fails again (the reader went away) nor blocks (the reader stopped)."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status: int = args.run(args)
        sys.stdout.flush()
        return status
    except CliError as error:
        fail(error.message)
        return error.status
    except KeyboardInterrupt:
        fail("interrupted")
        silence_stdout()  # output still buffered for a reader that stopped is dropped
        return 130
    except BrokenPipeError:
        silence_stdout()
        return 141
    except (ValueError, TypeError, OverflowError, RuntimeError, OSError, MemoryError) as error:
        fail(describe(error))
        return 1

