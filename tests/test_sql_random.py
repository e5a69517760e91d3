"""Random statements and parameters through the DB-API cursor.

Statements come from the grammar (some then damaged by a dropped, repeated or
foreign token), from shuffled tokens and from random characters; parameters
are random Python objects. Nothing may crash, and every refusal must be a
query error, a ValueError or a TypeError. Well-formed statements over int and
str fields are also checked against a filter evaluated here in Python."""
import datetime
import json
import random
import uuid

import pytest

from quillstore import Database, QuillStoreQueryError, dbapi

from conftest import fields_json

FIELDS = fields_json(
    ("id", "int64"),
    ("a", {"optional": "int64"}),
    ("b", "int64"),
    ("s", "string"),
    ("e", {"enum": ["x", "y", "z"]}),
    (["o", "p"], {"optional": "int64"}),
)
INT_FIELDS = ["id", "a", "b", "o.p"]
STR_FIELDS = ["s", "e"]
KEYWORDS = ["select", "from", "where", "order", "by", "asc", "desc", "limit", "and", "or"]
SYMBOLS = ["*", ",", ".", "(", ")", "?", "=", "<", "<=", ">", ">="]
ODD_CHARS = ["\u3000", "\u00a0", "\u2028", "\x0b", "\x00", "\x7f", ";", "'", '"', "\\", "-",
             "\u00e9", "\U0001f600", "\u200b", "\ud800", "[", "@", "$", "\ufeff", "#"]


def make_rows(rng, count):
    rows = []
    for i in range(count):
        rows.append({
            "id": i,
            "a": rng.choice([None, rng.randint(-5, 5)]),
            "b": rng.randint(-3, 3),
            "s": rng.choice(["", "m", "mm", "n", "\u00e9"]),
            "e": rng.choice("xyz"),
            "o": {"p": rng.choice([None, rng.randint(0, 3)])},
        })
    return rows


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("sqlrandom") / "r.qdb")
    rows = make_rows(random.Random(7), 60)
    db = Database.open(path)
    db.register_collection("r", FIELDS, "id", json.dumps(
        [{"name": "by_a", "path": ["a"], "kind": "index"},
         {"name": "by_s", "path": ["s"], "kind": "index"}]))
    with db.transaction():
        for row in rows:
            db.insert("r", row)
    return path, rows


def cased(rng, word):
    return "".join(c.upper() if rng.random() < 0.5 else c for c in word)


def value_at(row, path):
    value = row
    for segment in path.split("."):
        if not isinstance(value, dict):
            return None
        value = value.get(segment)
    return value


OPS = {"=": lambda x, y: x == y, "<": lambda x, y: x < y, "<=": lambda x, y: x <= y,
       ">": lambda x, y: x > y, ">=": lambda x, y: x >= y}


class Generator:
    """Builds a well-formed statement and, beside it, its filter in Python."""

    def __init__(self, rng):
        self.rng = rng
        self.params = []

    def comparison(self):
        rng = self.rng
        if rng.random() < 0.7:
            path = rng.choice(INT_FIELDS)
            param = rng.randint(-6, 6)
        else:
            path = rng.choice(STR_FIELDS)
            param = rng.choice(["", "m", "n", "x", "y", "zz"])
        op = rng.choice(list(OPS))
        self.params.append(param)

        def holds(row):
            value = value_at(row, path)
            return value is not None and OPS[op](value, param)
        return f"{path} {op} ?", holds

    def expression(self, depth):
        rng = self.rng
        if depth > 3 or rng.random() < 0.4:
            text, holds = self.comparison()
            if rng.random() < 0.2:
                text = "(" + text + ")"
            return text, holds
        parts = [self.expression(depth + 1) for _ in range(rng.randint(2, 3))]
        joiner = rng.choice(["and", "or"])
        text = f" {cased(rng, joiner)} ".join(f"({t})" for t, _ in parts)
        tests = [h for _, h in parts]
        if joiner == "and":
            return text, lambda row: all(h(row) for h in tests)
        return text, lambda row: any(h(row) for h in tests)

    def statement(self):
        rng = self.rng
        columns = rng.choice([["*"], ["id"], ["id", "s", "o.p"], ["e", "a", "id"]])
        sql = f"{cased(rng, 'select')} {', '.join(columns)} {cased(rng, 'from')} r"
        holds = lambda row: True  # noqa: E731
        if rng.random() < 0.8:
            text, holds = self.expression(0)
            sql += f" {cased(rng, 'where')} {text}"
        order = None
        if rng.random() < 0.5:
            order = (rng.choice(INT_FIELDS + STR_FIELDS), rng.choice(["", " asc", " desc"]))
            sql += f" order by {order[0]}{order[1]}"
        limit = None
        if rng.random() < 0.4:
            limit = rng.randint(0, 70)
            sql += f" limit {limit}"
        return sql, columns, holds, order, limit


def check_well_formed(cursor, rows, rng):
    gen = Generator(rng)
    sql, columns, holds, order, limit = gen.statement()
    params = gen.params if rng.random() < 0.5 else tuple(gen.params)
    cursor.execute(sql, params)
    got = cursor.fetchall()
    matching = [r for r in rows if holds(r)]
    names = [d[0] for d in cursor.description]
    if columns != ["*"]:
        assert names == columns, sql
    id_at = names.index("id") if "id" in names else None
    if limit is not None:
        assert len(got) == min(limit, len(matching)), (sql, params)
    else:
        assert len(got) == len(matching), (sql, params)
    if id_at is not None:
        ids = [t[id_at] for t in got]
        assert len(set(ids)) == len(ids)
        assert set(ids) <= {r["id"] for r in matching}, (sql, params)
        if order is not None:
            by_id = {r["id"]: r for r in rows}
            keys = [value_at(by_id[i], order[0]) for i in ids]
            present = [k for k in keys if k is not None]
            descending = order[1] == " desc"
            # Rows without a value come last ascending, first descending.
            if descending:
                assert keys[:len(keys) - len(present)] == [None] * (len(keys) - len(present))
            else:
                assert keys[len(present):] == [None] * (len(keys) - len(present))
            assert present == sorted(present, reverse=descending), (sql, params)
            if limit is not None and limit < len(matching):
                cut = [value_at(r, order[0]) for r in matching]
                full = sorted((k is None, k) for k in cut if k is not None) + \
                    [(True, None)] * cut.count(None)
                if descending:
                    full.reverse()
                assert [((k is None), k) for k in keys] == full[:limit], (sql, params)


def random_param(rng):
    choices = [
        lambda: rng.randint(-10, 10),
        lambda: rng.choice([2**63, -2**63 - 1, 2**64, 2**70, 2**63 - 1]),
        lambda: rng.choice([0.5, float("nan"), float("inf"), -0.0]),
        lambda: rng.choice(["", "x", "m", "\u00e9", "\ud800"]),
        lambda: rng.choice([b"", b"\x00" * 16, bytearray(b"ab")]),
        lambda: None,
        lambda: True,
        lambda: [1, 2],
        lambda: {"p": 1},
        lambda: uuid.UUID(int=rng.getrandbits(128)),
        lambda: datetime.datetime(2020, 1, 1),
        lambda: object(),
    ]
    return rng.choice(choices)()


def damaged(rng, sql):
    words = sql.split(" ")
    i = rng.randrange(len(words))
    action = rng.randrange(3)
    if action == 0:
        del words[i]
    elif action == 1:
        words.insert(i, words[i])
    else:
        words.insert(i, rng.choice(KEYWORDS + SYMBOLS + ODD_CHARS + ["7", "1048577", "r", "zz"]))
    return " ".join(words)


def random_statement(rng):
    kind = rng.randrange(4)
    if kind == 0:
        return damaged(rng, Generator(rng).statement()[0])
    if kind == 1:
        vocabulary = KEYWORDS + SYMBOLS + INT_FIELDS + STR_FIELDS + ["r", "0", "18446744073709551616"]
        return " ".join(cased(rng, rng.choice(vocabulary)) for _ in range(rng.randint(0, 14)))
    if kind == 2:
        return "".join(rng.choice(ODD_CHARS + SYMBOLS + [" ", "a", "1"]) for _ in range(rng.randint(0, 12)))
    return "".join(chr(rng.randrange(0x110000)) for _ in range(rng.randint(0, 8)))


def overflowing(params):
    return isinstance(params, (list, tuple)) and any(
        type(p) is int and not -2**63 <= p < 2**64 for p in params)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_statements_and_parameters(dataset, seed):
    path, rows = dataset
    rng = random.Random(seed)
    cursor = dbapi.connect(path).cursor()
    for _ in range(150):
        check_well_formed(cursor, rows, rng)
    for step in range(1500):
        sql = random_statement(rng)
        params = rng.choice([
            None, (), [random_param(rng)], tuple(random_param(rng) for _ in range(rng.randint(0, 4))),
            {"a": 1}, "ab", 5,
        ])
        try:
            cursor.execute(sql, params)
            for fetch in rng.sample([cursor.fetchone, lambda: cursor.fetchmany(3),
                                     cursor.fetchall], 2):
                fetch()
        except (QuillStoreQueryError, ValueError, TypeError):
            pass
        except OverflowError:
            # An int beyond every integer type fails Python's own conversion.
            assert overflowing(params), (seed, step, sql, params)
