"""Conversion of Python values into rows and back, through insert and get."""
import datetime
import uuid

import pytest

from quillstore import Database, QuillStoreValidationError

from conftest import fields_json, one_field_db

UTC = datetime.timezone.utc
U = uuid.UUID("12345678-1234-5678-9abc-def012345678")
TS_MESSAGE = "timestamp field expects int64 (Unix microseconds) or datetime.datetime"
OBJECT_TYPE = {
    "object": [
        {"path": ["x"], "type": "int64"},
        {"path": ["y"], "type": {"optional": "string"}},
    ]
}


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 2.5


class Stamp(datetime.datetime):
    """A datetime whose timestamp() is fixed, to reach the rounding edges."""

    seconds = 0.0

    def timestamp(self):
        return self.seconds


def stamp(seconds):
    s = Stamp(2000, 1, 1)
    s.seconds = seconds
    return s


def roundtrip(ftype, value):
    db = one_field_db(ftype)
    db.insert("c", {"id": 1, "v": value})
    return db.get("c", 1)["v"]


@pytest.mark.parametrize(
    "ftype, value, expected",
    [
        ("bool", True, True),
        ("bool", False, False),
        ("int64", True, 1),
        ("int64", Index(-7), -7),
        ("int64", -(2**63), -(2**63)),
        ("int64", 2**63 - 1, 2**63 - 1),
        ("uint64", 2**64 - 1, 2**64 - 1),
        ("uint64", Index(3), 3),
        ("float64", 3, 3.0),
        ("float64", Floaty(), 2.5),
        ("float64", -0.0, -0.0),
        ("string", "h\u00e9llo \U0001f600", "h\u00e9llo \U0001f600"),
        ("bytes", b"\x00\xff", b"\x00\xff"),
        ("bytes", bytearray(b"ab"), b"ab"),
        ("bytes", [1, 2, 255], b"\x01\x02\xff"),
        ("bytes", (0, Index(65)), b"\x00A"),
        ("uuid", U, U),
        ("uuid", U.bytes, U),
        ("uuid", list(U.bytes), U),
        ("uuid", str(U), U),
        ("uuid", U.hex.upper(), U),
        ("uuid", U.urn, U),
        ("timestamp", 1_000_000, 1_000_000),
        ("timestamp", -5, -5),
        ("timestamp", datetime.datetime(1970, 1, 1, 0, 0, 1, tzinfo=UTC), 1_000_000),
        ("timestamp", datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), -1),
        ("timestamp", stamp(0.0000025), 3),  # half away from zero
        ("timestamp", stamp(-0.0000025), -3),
        ("timestamp", stamp(float("inf")), 2**63 - 1),
        ("timestamp", stamp(float("-inf")), -(2**63)),
        ("timestamp", stamp(float("nan")), 0),
        ({"enum": ["red", "green"]}, "green", "green"),
        ({"optional": "int64"}, None, None),
        ({"optional": {"optional": "string"}}, "x", "x"),
        ({"list": "int64"}, [3, 1, 2], [3, 1, 2]),
        ({"list": {"list": "string"}}, [["a"], []], [["a"], []]),
        ({"list": {"optional": "int64"}}, [None, 1], [None, 1]),
        (OBJECT_TYPE, {"y": "b", "x": 1}, {"x": 1, "y": "b"}),
        (OBJECT_TYPE, {"x": 1}, {"x": 1, "y": None}),
        (OBJECT_TYPE, {"x": 1, "y": None}, {"x": 1, "y": None}),
        ({"list": OBJECT_TYPE}, [{"x": 2}], [{"x": 2, "y": None}]),
    ],
)
def test_accepted_values_round_trip(ftype, value, expected):
    got = roundtrip(ftype, value)
    assert got == expected
    assert type(got) is type(expected)
    if isinstance(expected, float):
        assert str(got) == str(expected)  # keeps the sign of zero


def test_object_members_come_back_in_name_order():
    got = roundtrip(OBJECT_TYPE, {"y": "b", "x": 1})
    assert list(got) == ["x", "y"]


def test_list_and_dict_subclasses_are_accepted():
    class L(list):
        pass

    class D(dict):
        pass

    assert roundtrip({"list": "int64"}, L([1])) == [1]
    assert roundtrip(OBJECT_TYPE, D(x=4)) == {"x": 4, "y": None}


@pytest.mark.parametrize(
    "ftype, value, exc, message",
    [
        ("bool", 1, TypeError, None),
        ("bool", None, TypeError, None),
        ("int64", 2**63, OverflowError, None),
        ("int64", 1.5, TypeError, None),
        ("int64", "1", TypeError, None),
        ("int64", None, TypeError, None),
        ("uint64", -1, OverflowError, None),
        ("float64", "1.0", TypeError, None),
        ("string", 1, TypeError, None),
        ("string", b"x", TypeError, None),
        ("bytes", "ab", TypeError, "a str is not accepted as a sequence of bytes"),
        ("bytes", 5, TypeError, None),
        ("bytes", [256], ValueError, "bytes must be in range(0, 256)"),
        ("bytes", [-1], ValueError, "bytes must be in range(0, 256)"),
        ("bytes", [1.5], TypeError, None),
        ("uuid", bytes(15), ValueError, "uuid must be 16 bytes"),
        ("uuid", bytes(17), ValueError, "uuid must be 16 bytes"),
        ("uuid", "not-a-uuid", ValueError, "badly formed hexadecimal UUID string"),
        ("uuid", [1] * 15, AttributeError, None),  # handed to uuid.UUID, which fails
        ("uuid", [256] * 16, AttributeError, None),
        ("uuid", None, TypeError, None),
        ("timestamp", 1.5, ValueError, TS_MESSAGE),
        ("timestamp", 2**63, ValueError, TS_MESSAGE),
        ("timestamp", "2020-01-01", ValueError, TS_MESSAGE),
        ("timestamp", None, ValueError, TS_MESSAGE),
        ({"enum": ["a"]}, 1, ValueError, "expected string for enum"),
        ({"enum": ["a"]}, None, ValueError, "expected string for enum"),
        ({"list": "int64"}, (1, 2), ValueError, "expected list for list type"),
        ({"list": "int64"}, None, ValueError, "expected list for list type"),
        ({"list": "int64"}, [1, "x"], TypeError, None),
        ({"optional": {"list": "int64"}}, (1,), ValueError, "expected list for list type"),
        (OBJECT_TYPE, [("x", 1)], ValueError, "expected dict for object type"),
        (OBJECT_TYPE, None, ValueError, "expected dict for object type"),
        (OBJECT_TYPE, {}, ValueError, 'missing object field "x"'),
        (OBJECT_TYPE, {"x": None}, ValueError, 'unexpected None for required field "x"'),
        (OBJECT_TYPE, {"x": 1, "z": 2}, ValueError, 'unknown field in object: "z"'),
        (OBJECT_TYPE, {"x": 1, 5: 2}, TypeError, None),
        # Member values are converted before unknown members are reported.
        (OBJECT_TYPE, {"z": 2, "x": "bad"}, TypeError, None),
    ],
)
def test_rejected_values(ftype, value, exc, message):
    db = one_field_db(ftype)
    with pytest.raises(exc) as info:
        db.insert("c", {"id": 1, "v": value})
    if message is not None:
        assert str(info.value) == message
    assert db.get("c", 1) is None


class TestRows:
    def test_row_comes_back_with_keys_in_name_order(self, db):
        db.insert("users", {"name": "b", "id": 1, "age": 3})
        assert list(db.get("users", 1)) == ["age", "id", "name"]

    @pytest.mark.parametrize(
        "row, exc, message",
        [
            ({"id": 1, "zz": 1}, ValueError, 'unknown field "zz"'),
            ({"id": 1, 'a"b\n': 1}, ValueError, 'unknown field "a\\"b\\n"'),
            ({"id": 1, 7: 1}, TypeError, None),
            ({"id": "1", "name": "x"}, TypeError, None),
        ],
    )
    def test_rejected_rows(self, db, row, exc, message):
        with pytest.raises(exc) as info:
            db.insert("users", row)
        if message is not None:
            assert str(info.value) == message

    def test_missing_field_is_left_to_the_engine(self, db):
        with pytest.raises(QuillStoreValidationError) as info:
            db.insert("users", {"id": 1})
        assert info.value.details["path"] == "name"

    def test_row_must_be_a_dict(self, db):
        with pytest.raises(TypeError, match="'row'"):
            db.insert("users", [("id", 1)])

    def test_dict_changed_during_conversion(self, db):
        row = {"id": 1, "age": None, "name": "x"}

        class Grow:
            def __index__(self):
                row["extra"] = 1
                return 5

        row["age"] = Grow()
        with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
            db.insert("users", row)

        # Same size, but a visited key replaced by a new one: one item too many.
        swapped = {"age": None, "id": 1, "name": "x"}

        class Swap:
            def __index__(self):
                del swapped["age"]
                swapped["zz"] = "y"
                return 5

        swapped["age"] = Swap()
        with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
            db.insert("users", swapped)
        assert db.get("users", 1) is None


class TestNestedPaths:
    """Schemas declaring dotted paths: rows are converted group by group."""

    @pytest.fixture
    def nested(self):
        db = Database.open_in_memory()
        db.register_collection(
            "c",
            fields_json(
                ("id", "int64"),
                (("address", "city"), "string"),
                (("address", "zip"), {"optional": "string"}),
                (("address", "geo", "lat"), {"optional": "float64"}),
            ),
            "id",
        )
        return db

    def test_grouped_row_round_trips(self, nested):
        nested.insert("c", {"id": 1, "address": {"zip": "z", "city": "x"}})
        assert nested.get("c", 1) == {
            "address": {"city": "x", "geo": {"lat": None}, "zip": "z"},
            "id": 1,
        }
        nested.insert("c", {"id": 2, "address": {"city": "y", "geo": {"lat": 1.5}}})
        assert nested.get("c", 2)["address"]["geo"] == {"lat": 1.5}

    @pytest.mark.parametrize(
        "row, exc, message",
        [
            ({"id": 1, "address": "x"}, ValueError, "expected dict for nested object"),
            ({"id": 1, "address": {}}, ValueError, 'missing field "city"'),
            ({"id": 1, "address": {"city": "x", "q": 1}}, ValueError,
             'unknown field in object: "q"'),
            ({"id": 1, "address": {"city": "x", 3: 1}}, TypeError, None),
            ({"id": 1, "address": {"city": "x", "geo": 5}}, ValueError,
             "expected dict for nested object"),
            ({"id": 1, "zz": 1}, ValueError, 'unknown field "zz"'),
            ({"id": 1.5, "address": {"city": "x"}}, TypeError, None),
        ],
    )
    def test_rejected_grouped_rows(self, nested, row, exc, message):
        with pytest.raises(exc) as info:
            nested.insert("c", row)
        if message is not None:
            assert str(info.value) == message


class TestPrimaryKeys:
    def test_uuid_primary_key_accepts_each_form(self):
        db = Database.open_in_memory()
        db.register_collection("c", fields_json(("id", "uuid")), "id")
        db.insert("c", {"id": str(U)})
        for form in (U, U.bytes, list(U.bytes), U.hex):
            assert db.get("c", form) == {"id": U}
        db.delete("c", U.bytes)
        assert db.get("c", U) is None

    @pytest.mark.parametrize("pk, exc", [("1", TypeError), (2**64, OverflowError), (None, TypeError)])
    def test_bad_primary_key(self, db, pk, exc):
        with pytest.raises(exc):
            db.get("users", pk)
        with pytest.raises(exc):
            db.delete("users", pk)

    @pytest.mark.parametrize("ftype", [{"enum": ["a"]}, {"optional": "int64"}, {"list": "int64"}])
    def test_composite_primary_key_type_cannot_be_looked_up(self, ftype):
        db = Database.open_in_memory()
        db.register_collection("c", fields_json(("id", ftype)), "id")
        with pytest.raises(ValueError) as info:
            db.get("c", "a")
        assert str(info.value) == "internal: scalar_from_py called on composite type"
