"""The model layer: schemas derived from dataclasses and pydantic models,
the catalog check, and rows as model instances."""
import dataclasses
import datetime
import enum
import gc
import inspect
import json
import subprocess
import sys
import threading
import time
import typing
import uuid
import weakref
from typing import Annotated, List, Optional, Union

import pytest

from quillstore import (
    Database,
    QuillStoreFormatError,
    QuillStoreSchemaError,
    QuillStoreValidationError,
    models,
)

pydantic = pytest.importorskip("pydantic")

UTC = datetime.timezone.utc


def fresh_db():
    return Database.open_in_memory()


def same_catalog(cls, fields, primary="id", indexes=None, name=None):
    """Whether `collection` registers for `cls` exactly what registering
    `fields` (and `indexes`) as JSON does: the two images are compared byte
    for byte, so types, constraints and indexes all count."""
    by_model = fresh_db()
    models.collection(by_model, cls)
    by_json = fresh_db()
    by_json.register_collection(
        name or by_model.collection_names()[0], json.dumps(fields), primary,
        json.dumps(indexes or []),
    )
    return by_model.snapshot_bytes() == by_json.snapshot_bytes()


def field(name, ftype, constraints=None):
    out = {"path": [name], "type": ftype}
    if constraints:
        out["constraints"] = constraints
    return out


# ---- Surface ----------------------------------------------------------------


class TestSurface:
    def test_members_in_order(self):
        names = [n for n in vars(models) if not n.startswith("__")]
        assert names == [
            "collection", "async_collection", "plan", "apply", "async_plan", "async_apply",
            "index", "unique", "constrained", "ModelCollection", "ModelQuery",
            "AsyncModelCollection", "AsyncModelQuery", "IndexSpec", "ConstraintSpec", "FieldRef",
        ]
        assert models.__name__ == "models"
        assert "quillstore.models" not in sys.modules

    @pytest.mark.parametrize(
        "fn, signature",
        [
            (models.collection, "(db, model_cls)"),
            (models.apply, "(db, model_cls, *, force=False)"),
            (models.plan, "(db, model_cls)"),
            (models.index, "(field, name=None)"),
            (models.unique, "(field, name=None)"),
            (models.constrained, "(**kwargs)"),
            (models.ModelCollection.insert, "(self, /, obj)"),
            (models.ModelCollection.get, "(self, /, pk_or_obj)"),
            (models.ModelCollection.delete, "(self, /, pk_or_obj)"),
            (models.ModelCollection.update, "(self, /, pk, patch)"),
            (models.ModelCollection.where, "(self, /, path, value)"),
            (models.ModelCollection.all, "(self, /, *, fields=None)"),
            (models.ModelQuery.and_where, "(self, /, path, value)"),
            (models.ModelQuery.order_by, "(self, /, path, *, desc=False)"),
            (models.ModelQuery.limit, "(self, /, n)"),
            (models.ModelQuery.select, "(self, /, fields)"),
            (models.ModelQuery.explain, "(self, /)"),
            (models.ModelQuery.all, "(self, /, *, fields=None)"),
        ],
    )
    def test_text_signatures(self, fn, signature):
        assert str(inspect.signature(fn)) == signature

    def test_docstrings(self):
        assert models.ModelCollection.__doc__ == "A registered model-backed collection."
        assert models.ModelQuery.__doc__ == "Query builder that returns model instances."
        for cls in (models.IndexSpec, models.ConstraintSpec, models.FieldRef):
            assert cls.__doc__ == ""
        assert models.constrained.__doc__ == (
            "Create a constraint spec for `typing.Annotated` metadata.\n\nExample:\n"
            "    year: Annotated[int, quillstore.models.constrained(min_i64=0)]"
        )
        for fn in (models.collection, models.apply, models.plan, models.index, models.unique):
            assert fn.__doc__ and "\n" not in fn.__doc__

    @pytest.mark.parametrize(
        "cls",
        ["ModelCollection", "ModelQuery", "IndexSpec", "ConstraintSpec", "FieldRef"],
    )
    def test_classes_refuse_instantiation(self, cls):
        with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{cls}' instances$"):
            getattr(models, cls)()

    @pytest.mark.parametrize(
        "cls", ["ModelCollection", "ModelQuery", "AsyncModelCollection", "AsyncModelQuery"]
    )
    def test_classes_take_a_model_class_in_annotations(self, cls):
        generic = getattr(models, cls)
        alias = generic[Person]
        assert typing.get_origin(alias) is generic
        assert typing.get_args(alias) == (Person,)

        def uses(c: "models.ModelCollection[Person]") -> "models.ModelQuery[Person]": ...

        hints = typing.get_type_hints(uses, {"models": models, "Person": Person})
        assert typing.get_args(hints["c"]) == (Person,)

    def test_db_must_be_a_database(self):
        for fn in (models.collection, models.apply, models.plan):
            with pytest.raises(TypeError, match="'db' must be Database"):
                fn(object(), Person)

    def test_index_unique_and_constrained(self):
        i = models.index("email")
        assert (i.field, i.name, i.unique) == ("email", None, False)
        u = models.unique("email", name="u")
        assert (u.field, u.name, u.unique) == ("email", "u", True)
        specs = models.constrained(min_length=1, max_length=5)
        assert [(s.kind, s.value) for s in specs] == [("min_length", 1), ("max_length", 5)]
        assert models.constrained() == []
        with pytest.raises(TypeError):
            models.constrained(1)
        with pytest.raises(TypeError):
            models.index(3)
        with pytest.raises(AttributeError):
            u.unique = False


def test_import_does_not_import_pydantic():
    code = (
        "import sys, dataclasses, quillstore\n"
        "assert 'pydantic' not in sys.modules\n"
        "@dataclasses.dataclass\n"
        "class Item:\n"
        "    __quillstore_primary_key__ = 'id'\n"
        "    id: str\n"
        "db = quillstore.Database.open_in_memory()\n"
        "items = quillstore.models.collection(db, Item)\n"
        "items.insert(Item('a'))\n"
        "assert items.get('a') == Item('a')\n"
        "assert 'pydantic' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


# ---- Models used below ----------------------------------------------------------------


@dataclasses.dataclass
class Person:
    __quillstore_primary_key__ = "id"
    id: str
    age: Annotated[int, models.constrained(min_i64=0)]
    email: Optional[str]


class Color(enum.Enum):
    RED = "red"
    BLUE = "blue"


class Level(enum.Enum):
    LOW = 1
    HIGH = 2


class Mixed(enum.Enum):
    F = 1.5
    T = True
    O = (1, 2)


@dataclasses.dataclass
class Address:
    city: str
    zip: Optional[str] = None


@dataclasses.dataclass
class Account:
    __quillstore_primary_key__ = "id"
    __quillstore_indexes__ = [models.unique("email"), models.index("level", name="by_level")]
    id: int
    email: str
    level: Level
    color: Optional[Color]
    address: Address
    homes: List[Address]
    created: datetime.datetime
    seen: Optional[datetime.datetime]
    token: uuid.UUID
    blob: bytes
    score: float
    active: bool


class PAddress(pydantic.BaseModel):
    city: str
    zip: Optional[str] = None


class PUser(pydantic.BaseModel):
    __quillstore_primary_key__ = "id"
    id: str
    name: Annotated[str, models.constrained(min_length=1)]
    level: Level
    address: PAddress
    created: datetime.datetime
    tags: list[str] = []
    nick: Optional[str] = None


def account(i=1, **changes):
    values = dict(
        id=i, email=f"u{i}@x", level=Level.HIGH, color=Color.BLUE,
        address=Address("Oslo", "0150"), homes=[Address("Bergen")],
        created=datetime.datetime(2024, 5, 1, 12, 30, tzinfo=UTC), seen=None,
        token=uuid.UUID(int=i), blob=b"\x00\x01", score=1.5, active=True,
    )
    values.update(changes)
    return Account(**values)


def puser(i="a", **changes):
    values = dict(
        id=i, name="Ann", level=Level.LOW, address=PAddress(city="Oslo"),
        created=datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC), tags=["x"],
    )
    values.update(changes)
    return PUser(**values)


# ---- Derivation -------------------------------------------------------------------


def dataclass_with(hint, **attrs):
    cls = dataclasses.make_dataclass("Probe", [("id", str), ("v", hint)])
    cls.__quillstore_primary_key__ = "id"
    for key, value in attrs.items():
        setattr(cls, key, value)
    return cls


class TestDerivation:
    def test_person_example(self):
        assert same_catalog(Person, [
            field("id", "string"),
            field("age", "int64", [{"min_i64": 0}]),
            field("email", {"optional": "string"}),
        ])
        db = fresh_db()
        models.collection(db, Person)
        assert db.collection_names() == ["persons"]

    @pytest.mark.parametrize(
        "hint, ftype",
        [
            (str, "string"), (int, "int64"), (float, "float64"), (bool, "bool"),
            (bytes, "bytes"), (uuid.UUID, "uuid"), (datetime.datetime, "timestamp"),
            (Optional[int], {"optional": "int64"}),
            (Union[None, str], {"optional": "string"}),
            (int | None, {"optional": "int64"}),
            (List[str], {"list": "string"}),
            (list[Optional[float]], {"list": {"optional": "float64"}}),
            (Annotated[Optional[int], "meta"], {"optional": "int64"}),
            (Optional[Annotated[int, models.constrained(min_i64=1)[0]]], {"optional": "int64"}),
            (Color, {"enum": ["red", "blue"]}),
            (Level, {"enum": ["1", "2"]}),
            (Mixed, {"enum": ["1.5", "1", "O"]}),
            (Address, {"object": [
                field("city", "string"), field("zip", {"optional": "string"})]}),
            (PAddress, {"object": [
                field("city", "string"), field("zip", {"optional": "string"})]}),
            (Optional[List[Address]], {"optional": {"list": {"object": [
                field("city", "string"), field("zip", {"optional": "string"})]}}}),
        ],
    )
    def test_hint_forms(self, hint, ftype):
        assert same_catalog(dataclass_with(hint), [field("id", "string"), field("v", ftype)])

    @pytest.mark.parametrize(
        "hint, message",
        [
            (Union[int, str], "unsupported model field type: typing.Union[int, str]"),
            (dict, "unsupported model field type: <class 'dict'>"),
            (list, "unsupported model field type: <class 'list'>"),
            (typing.List, "List must have one type argument"),
            (Optional[set], "unsupported model field type: <class 'set'>"),
        ],
    )
    def test_unsupported_hints(self, hint, message):
        with pytest.raises(ValueError) as info:
            models.collection(fresh_db(), dataclass_with(hint))
        assert str(info.value) == message

    @pytest.mark.parametrize(
        "spec, constraint",
        [
            (dict(min_i64=-5), {"min_i64": -5}),
            (dict(max_i64=9), {"max_i64": 9}),
            (dict(min_u64=2**64 - 1), {"min_u64": 2**64 - 1}),
            (dict(max_u64=3), {"max_u64": 3}),
            (dict(min_f64=0.5), {"min_f64": 0.5}),
            (dict(max_f64=2), {"max_f64": 2.0}),
            (dict(min_length=1), {"min_length": 1}),
            (dict(max_length=5), {"max_length": 5}),
            (dict(regex="^a+$"), {"regex": "^a+$"}),
            (dict(email=None), {"email": True}),
            (dict(url=True), {"url": True}),
            (dict(nonempty=None), {"nonempty": True}),
            (dict(non_empty=None), {"nonempty": True}),
        ],
    )
    def test_constraint_kinds(self, spec, constraint):
        cls = dataclass_with(Annotated[str, models.constrained(**spec)])
        assert same_catalog(cls, [field("id", "string"), field("v", "string", [constraint])])

    def test_constraints_collected_from_metadata_in_order(self):
        hint = Annotated[
            str,
            models.constrained(min_length=1),
            "not a spec",
            [models.constrained(max_length=3)[0], 7],
            models.constrained(regex="a", nonempty=None),
        ]
        assert same_catalog(dataclass_with(hint), [
            field("id", "string"),
            field("v", "string", [
                {"min_length": 1}, {"max_length": 3}, {"regex": "a"}, {"nonempty": True}]),
        ])

    def test_constraint_is_enforced(self):
        people = models.collection(fresh_db(), Person)
        with pytest.raises(QuillStoreValidationError):
            people.insert(Person("p", -1, None))

    @pytest.mark.parametrize(
        "spec, error, message",
        [
            *[(dict([(k, None)]), ValueError, f"{k} requires a value") for k in (
                "min_i64", "max_i64", "min_u64", "max_u64", "min_f64", "max_f64",
                "min_length", "max_length", "regex")],
            (dict(foo=1), ValueError, 'unknown constraint kind "foo"'),
            (dict(min_i64="x"), TypeError, None),
            (dict(min_u64=-1), OverflowError, None),
            (dict(min_i64=2**63), OverflowError, None),
            (dict(max_f64="x"), TypeError, None),
            (dict(regex=3), TypeError, None),
        ],
    )
    def test_constraint_errors(self, spec, error, message):
        cls = dataclass_with(Annotated[str, models.constrained(**spec)])
        for call in (models.collection, models.plan):
            with pytest.raises(error) as info:
                call(fresh_db(), cls)
            if message:
                assert str(info.value) == message

    @pytest.mark.parametrize(
        "class_name, collection",
        [
            ("UserProfile", "user_profiles"),
            ("Address", "addresses"),
            ("IOLog", "i_o_logs"),
            ("bus", "buses"),
            ("ÜberX", "Über_xs"),
        ],
    )
    def test_collection_names(self, class_name, collection):
        cls = dataclasses.make_dataclass(class_name, [("id", str)])
        cls.__quillstore_primary_key__ = "id"
        assert models.collection(fresh_db(), cls).name == collection

    def test_declared_collection_name(self):
        cls = dataclass_with(int, __quillstore_collection__="  Custom ")
        assert models.collection(fresh_db(), cls).name == "  Custom "
        cls.__quillstore_collection__ = None
        assert models.collection(fresh_db(), cls).name == "probes"
        cls.__quillstore_collection__ = 5
        with pytest.raises(TypeError):
            models.collection(fresh_db(), cls)

    @pytest.mark.parametrize(
        "attrs, message",
        [
            ({}, 'model must define __quillstore_primary_key__ = "field"'),
            ({"__quillstore_primary_key__": 1},
             "__quillstore_primary_key__ must be a string field name"),
            ({"__quillstore_primary_key__": " \t"},
             "__quillstore_primary_key__ cannot be empty"),
            ({"__quillstore_primary_key__": "id", "__quillstore_indexes__": ("id",)},
             "__quillstore_indexes__ must be a list of quillstore.models.index/unique specs"),
            ({"__quillstore_primary_key__": "id", "__quillstore_indexes__": ["id"]},
             "__quillstore_indexes__ must contain IndexSpec values from "
             "quillstore.models.index/unique"),
            ({"__quillstore_primary_key__": "id",
              "__quillstore_indexes__": [models.index("")]},
             'invalid index field "": schema error: invalid field path'),
        ],
    )
    def test_class_attribute_errors(self, attrs, message):
        cls = dataclasses.make_dataclass("Thing", [("id", str)])
        for key, value in attrs.items():
            setattr(cls, key, value)
        with pytest.raises(ValueError) as info:
            models.collection(fresh_db(), cls)
        assert str(info.value) == message

    def test_model_kind_is_checked_by_collection_only(self):
        class Plain:
            __quillstore_primary_key__ = "id"
            id: str

        db = fresh_db()
        with pytest.raises(ValueError, match="^model must be a dataclass or a pydantic.BaseModel "
                                             "subclass$"):
            models.collection(db, Plain)
        db.register_collection("plains", json.dumps([field("id", "string")]), "id")
        assert models.plan(db, Plain) == {"change": "safe", "steps": []}

    def test_apply_and_plan_need_no_primary_key(self):
        @dataclasses.dataclass
        class Note:
            id: str
            text: str

        db = fresh_db()
        with pytest.raises(ValueError, match="must define __quillstore_primary_key__"):
            models.collection(db, Note)
        db.register_collection("notes", json.dumps([field("id", "string")]), "id")
        assert models.plan(db, Note)["change"] != "safe"
        with pytest.raises(QuillStoreSchemaError):
            models.apply(db, Note)
        assert models.apply(db, Note, force=True) == 2
        assert models.plan(db, Note) == {"change": "safe", "steps": []}
        with pytest.raises(TypeError):
            models.apply(db, Note, force=1)

    def test_indexes(self):
        @dataclasses.dataclass
        class Contact:
            __quillstore_primary_key__ = "id"
            __quillstore_indexes__ = [models.index("email"), models.unique("phone", name="u")]
            id: str
            email: str
            phone: str

        assert same_catalog(
            Contact,
            [field("id", "string"), field("email", "string"), field("phone", "string")],
            indexes=[
                {"name": "email_idx", "path": ["email"], "kind": "index"},
                {"name": "u", "path": ["phone"], "kind": "unique"},
            ],
        )

    def test_index_on_unknown_field_is_refused(self):
        cls = dataclass_with(int, __quillstore_indexes__=[models.index("nope")])
        with pytest.raises(ValueError, match="does not match any field"):
            models.collection(fresh_db(), cls)

    @staticmethod
    def nested_chain(levels):
        """Top -> L{levels-1} -> ... -> L0 (x: int), wrapped in Optional, List
        and Annotated layers, which do not count as nesting."""
        inner = dataclasses.make_dataclass("L0", [("x", int)])
        for i in range(1, levels):
            inner = dataclasses.make_dataclass(
                f"L{i}", [("n", Annotated[Optional[List[inner]], "meta"])])
        top = dataclasses.make_dataclass("Top", [("id", str), ("n", inner)])
        top.__quillstore_primary_key__ = "id"
        return top

    def test_nesting_depth_limit(self):
        # 31 nested classes below the top one derive; the collection does not
        # exist, so `plan` then fails in the database, past the derivation.
        with pytest.raises(QuillStoreSchemaError, match="unknown collection name"):
            models.plan(fresh_db(), self.nested_chain(31))
        with pytest.raises(ValueError, match="^model type nesting too deep$"):
            models.plan(fresh_db(), self.nested_chain(32))

    def test_empty_field_name(self):
        cls = dataclass_with(int)
        cls.__annotations__ = {"id": str, "": int}
        with pytest.raises(ValueError) as info:
            models.plan(fresh_db(), cls)
        assert str(info.value) == 'invalid field name "": schema error: invalid field path'


# ---- The catalog check --------------------------------------------------------------


def contacts_db():
    db = fresh_db()
    db.register_collection(
        "contacts",
        json.dumps([field("id", "string"), field("name", "string"), field("email", "string")]),
        "id",
        json.dumps([{"name": "email_idx", "path": ["email"], "kind": "unique"}]),
    )
    return db


def contact_model(fields, indexes=None, primary="id"):
    cls = dataclasses.make_dataclass("Contact", fields)
    cls.__quillstore_primary_key__ = primary
    if indexes is not None:
        cls.__quillstore_indexes__ = indexes
    return cls


class TestCatalogCheck:
    @pytest.mark.parametrize(
        "fields, indexes",
        [
            ([("id", str), ("name", str), ("email", str)], [models.unique("email")]),
            # The same set of fields in another order.
            ([("email", str), ("id", str), ("name", str)], [models.unique("email")]),
            # A subset may leave catalog indexes undeclared, or declare them.
            ([("id", str), ("name", str)], None),
            ([("id", str), ("email", str)], [models.unique("email")]),
        ],
    )
    def test_accepted(self, fields, indexes):
        db = contacts_db()
        contacts = models.collection(db, contact_model(fields, indexes))
        assert contacts.name == "contacts"
        assert db.collection_names() == ["contacts"]

    @pytest.mark.parametrize(
        "fields, indexes, primary, error, message",
        [
            ([("id", str), ("name", str), ("email", str)], None, "id",
             QuillStoreSchemaError,
             "schema error: incompatible schema change: model index definitions do not "
             "match collection catalog"),
            ([("id", str), ("name", str), ("email", str)], [models.index("email")], "id",
             QuillStoreSchemaError,
             "schema error: incompatible schema change: model index definitions do not "
             "match collection catalog"),
            ([("id", str), ("name", str)], [models.index("name")], "id",
             QuillStoreSchemaError,
             'schema error: incompatible schema change: unknown index "name_idx"'),
            ([("id", str), ("email", str)], [models.index("email", name="email_idx")], "id",
             QuillStoreSchemaError,
             'schema error: incompatible schema change: index "email_idx" does not match '
             "catalog"),
            ([("id", str), ("name", str)], None, "name", QuillStoreSchemaError,
             'schema error: primary field "name" not found as a top-level field'),
            ([("id", str), ("phone", str)], None, "id", QuillStoreSchemaError,
             'schema error: insert row has unknown field "phone"'),
            ([("id", str), ("name", Optional[str])], None, "id", QuillStoreFormatError,
             "format error: record payload type does not match schema"),
        ],
    )
    def test_refused(self, fields, indexes, primary, error, message):
        db = contacts_db()
        with pytest.raises(error) as info:
            models.collection(db, contact_model(fields, indexes, primary))
        assert str(info.value) == message

    def test_fields_are_checked_before_indexes(self):
        with pytest.raises(QuillStoreSchemaError, match="unknown field"):
            models.collection(contacts_db(), contact_model(
                [("id", str), ("phone", str)], [models.index("nope")]))

    def test_nested_types_compare_members_and_variants(self):
        db = fresh_db()
        models.collection(db, Account)
        changed = dataclasses.make_dataclass("Account", [
            ("id", int), ("address", dataclasses.make_dataclass("A", [("city", int)]))])
        changed.__quillstore_primary_key__ = "id"
        with pytest.raises(QuillStoreFormatError):
            models.collection(db, changed)

        class OtherLevel(enum.Enum):
            LOW = 1

        changed = dataclasses.make_dataclass("Account", [("id", int), ("level", OtherLevel)])
        changed.__quillstore_primary_key__ = "id"
        with pytest.raises(QuillStoreFormatError):
            models.collection(db, changed)


# ---- Rows as instances ---------------------------------------------------------------


class TestRoundTrips:
    def test_dataclass(self):
        db = fresh_db()
        accounts = models.collection(db, Account)
        original = account(1, color=None, seen=datetime.datetime(2000, 1, 1, tzinfo=UTC))
        accounts.insert(original)
        back = accounts.get(1)
        assert back == original
        assert back.level is Level.HIGH and back.color is None
        assert back.created.tzinfo is UTC and isinstance(back.address, Address)
        assert isinstance(back.homes[0], Address) and isinstance(back.token, uuid.UUID)
        # The dict API keeps the stored forms.
        row = db.get("accounts", 1)
        assert row["created"] == 1714566600000000 and row["level"] == "2"
        assert row["address"] == {"city": "Oslo", "zip": "0150"}
        assert accounts.get(original) == original
        assert accounts.get(99) is None
        assert accounts.all() == [original]

    def test_pydantic(self):
        db = fresh_db()
        users = models.collection(db, PUser)
        original = puser("a", nick="an")
        users.insert(original)
        back = users.get("a")
        assert back == original
        assert back.created.tzinfo is not None and back.created == original.created
        assert back.level is Level.LOW and isinstance(back.address, PAddress)
        assert db.get("p_users", "a")["created"] == 1704164645000000
        with pytest.raises(QuillStoreValidationError):
            users.insert(puser("b", name=""))

    def test_delete(self):
        accounts = models.collection(fresh_db(), Account)
        accounts.insert(account(1))
        accounts.insert(account(2))
        assert accounts.delete(account(1)) is None
        assert accounts.delete(2) is None
        assert accounts.delete(3) is None
        assert accounts.all() == []

    def test_str_enum_stored_as_value_and_int_enum_as_variant_text(self):
        db = fresh_db()
        accounts = models.collection(db, Account)
        accounts.insert(account(1))
        assert db.get("accounts", 1)["color"] == "blue"
        assert db.get("accounts", 1)["level"] == "2"

    def test_enum_member_in_a_non_enum_field_is_stored_by_value(self):
        @dataclasses.dataclass
        class Reading:
            __quillstore_primary_key__ = "id"
            id: int
            level: int
            color: str

        db = fresh_db()
        readings = models.collection(db, Reading)
        readings.insert(Reading(1, Level.HIGH, Color.RED))
        assert db.get("readings", 1) == {"id": 1, "level": 2, "color": "red"}

    def test_nested_enums_and_timestamps(self):
        @dataclasses.dataclass
        class Stamp:
            at: datetime.datetime
            color: Color
            level: Optional[Level]

        @dataclasses.dataclass
        class Log:
            __quillstore_primary_key__ = "id"
            id: int
            first: Stamp
            rest: List[Stamp]
            when: Optional[List[datetime.datetime]]

        t = datetime.datetime(2021, 6, 1, tzinfo=UTC)
        original = Log(1, Stamp(t, Color.RED, Level.LOW), [Stamp(t, Color.BLUE, None)], [t, t])
        db = fresh_db()
        logs = models.collection(db, Log)
        logs.insert(original)
        assert logs.get(1) == original
        assert db.get("logs", 1)["first"] == {"at": 1622505600000000, "color": "red",
                                              "level": "1"}
        assert logs.where("id", 1).all() == [original]

    def test_nested_pydantic_timestamps_and_enums(self):
        class Event(pydantic.BaseModel):
            at: datetime.datetime
            level: Level

        class Calendar(pydantic.BaseModel):
            __quillstore_primary_key__ = "id"
            id: int
            events: List[Event]

        t = datetime.datetime(2021, 6, 1, tzinfo=UTC)
        cal = models.collection(fresh_db(), Calendar)
        cal.insert(Calendar(id=1, events=[Event(at=t, level=Level.HIGH)]))
        back = cal.get(1)
        assert back.events[0].at == t and back.events[0].level is Level.HIGH

    def test_model_with_fewer_fields_than_the_collection(self):
        db = contacts_db()
        db.insert("contacts", {"id": "a", "name": "Ann", "email": "a@x"})
        Short = contact_model([("id", str), ("name", str)])
        contacts = models.collection(db, Short)
        assert contacts.get("a") == Short("a", "Ann")
        assert contacts.all() == [Short("a", "Ann")]

    def test_get_of_an_instance_reads_its_primary_field_each_time(self):
        accounts = models.collection(fresh_db(), Account)
        accounts.insert(account(1))
        obj = account(1)
        del Account.__quillstore_primary_key__
        try:
            with pytest.raises(ValueError, match="must define __quillstore_primary_key__"):
                accounts.get(obj)
            assert accounts.get(1) == obj
        finally:
            Account.__quillstore_primary_key__ = "id"

    def test_insert_of_a_non_model_fails_as_asdict_does(self):
        accounts = models.collection(fresh_db(), Account)
        with pytest.raises(TypeError, match="dataclass instances"):
            accounts.insert({"id": 1})


class TestQueries:
    @pytest.fixture
    def accounts(self):
        accounts = models.collection(fresh_db(), Account)
        for i in range(1, 6):
            accounts.insert(account(i, score=float(i), level=Level.HIGH if i % 2 else Level.LOW))
        return accounts

    def test_field_refs(self, accounts):
        assert isinstance(Account.id, models.FieldRef) and Account.id.path == ["id"]
        Account.id.path.append("x")  # a copy: the reference itself is unchanged
        assert Account.email.path == ["email"]
        # Fields with defaults keep them.
        assert Address.zip is None

    def test_builders(self, accounts):
        q = accounts.where(Account.level, "2")
        assert isinstance(q, models.ModelQuery)
        assert [a.id for a in q.all()] == [1, 3, 5]
        ordered = q.order_by(Account.score, desc=True)
        assert [a.id for a in ordered.all()] == [5, 3, 1]
        assert [a.id for a in ordered.limit(2).all()] == [5, 3]
        assert [a.id for a in ordered.and_where("score", 3.0).all()] == [3]
        assert [a.id for a in q.all()] == [1, 3, 5]
        assert q.explain() == accounts.where("level", "2").explain()
        assert "IndexLookup index=by_level" in q.explain()
        with pytest.raises(TypeError):
            q.order_by("score", desc=1)
        with pytest.raises(ValueError, match="unknown field path"):
            accounts.where("nope", 1)

    def test_partial_dataclass_instances(self, accounts):
        rows = accounts.all(fields=[Account.id, "address.city"])
        assert [r.id for r in rows] == [1, 2, 3, 4, 5]
        first = rows[0]
        assert type(first) is Account and isinstance(first.address, Address)
        assert first.address.city == "Oslo"
        assert not hasattr(first.address, "zip") or first.address.zip is None
        assert "email" not in vars(first)
        picked = accounts.where("id", 2).select(Account.created).all()
        assert vars(picked[0]) == {"created": datetime.datetime(2024, 5, 1, 12, 30, tzinfo=UTC)}
        # Fields given to all() replace the selection.
        assert vars(accounts.where("id", 2).select("id").all(fields=["score"])[0]) == {
            "score": 2.0}
        assert vars(accounts.where("id", 2).select(["id"]).all()[0]) == {"id": 2}

    def test_partial_instances_skip_init_and_frozen_setattr(self):
        inits = []

        @dataclasses.dataclass(frozen=True)
        class Frozen:
            __quillstore_primary_key__ = "id"
            id: int
            name: str

            def __post_init__(self):
                inits.append(self.id)

        items = models.collection(fresh_db(), Frozen)
        items.insert(Frozen(1, "a"))
        assert items.get(1) == Frozen(1, "a")
        inits.clear()
        part = items.all(fields=["name"])[0]
        assert inits == [] and part.name == "a" and type(part) is Frozen
        with pytest.raises(dataclasses.FrozenInstanceError):
            part.name = "b"

    def test_partial_pydantic_instances(self):
        users = models.collection(fresh_db(), PUser)
        users.insert(puser("a"))
        part = users.all(fields=["name", "created"])[0]
        assert type(part) is PUser and part.name == "Ann"
        assert part.created == datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC)
        assert "id" not in part.model_fields_set
        full = users.where("id", "a").all()
        assert full == [puser("a")]


# ---- update ------------------------------------------------------------------------


@dataclasses.dataclass
class Profile:
    __quillstore_primary_key__ = "id"
    id: int
    name: str
    address: Address
    visits: int = 0


class TestUpdate:
    @pytest.fixture
    def profiles(self):
        profiles = models.collection(fresh_db(), Profile)
        profiles.insert(Profile(1, "ann", Address("Oslo", "0150")))
        return profiles

    def test_nested_dicts_merge_key_by_key(self, profiles):
        patch = {"address": {"zip": "5003"}, "name": "Ann"}
        assert profiles.update(1, patch) is None
        assert profiles.get(1) == Profile(1, "Ann", Address("Oslo", "5003"))
        assert patch == {"address": {"zip": "5003"}, "name": "Ann"}

    def test_patch_as_a_model_instance_replaces_every_field(self, profiles):
        profiles.update(1, Profile(1, "bo", Address("Bergen"), 3))
        assert profiles.get(1) == Profile(1, "bo", Address("Bergen"), 3)

    @pytest.mark.parametrize(
        "pk, patch, error, message",
        [
            (2, {"name": "x"}, ValueError, "cannot update missing row"),
            (1, {"id": 2}, ValueError, 'update patch cannot change primary field "id"'),
            (1, {1: "x"}, TypeError, None),
            (1, {"nope": 1}, ValueError, 'unknown field "nope"'),
            (1, {"address": {"street": "x"}}, ValueError, 'unknown field in object: "street"'),
            ("1", {"name": "x"}, TypeError, None),
        ],
    )
    def test_refused_patches_write_nothing(self, profiles, pk, patch, error, message):
        with pytest.raises(error) as info:
            profiles.update(pk, patch)
        if message:
            assert str(info.value) == message
        assert profiles.all() == [Profile(1, "ann", Address("Oslo", "0150"))]

    def test_same_primary_key_in_patch_is_fine(self, profiles):
        profiles.update(1, {"id": 1, "visits": 2})
        assert profiles.get(1).visits == 2

    def test_pydantic_patch_is_validated_before_writing(self):
        users = models.collection(fresh_db(), PUser)
        users.insert(puser("a"))
        with pytest.raises(pydantic.ValidationError):
            users.update("a", {"level": "7"})
        with pytest.raises(pydantic.ValidationError):
            users.update("a", {"address": {"city": 5}})
        assert users.get("a") == puser("a")
        # Timestamps read back as datetimes validate; lax input is written
        # in its validated form.
        users.update("a", {"tags": ("p", "q"), "address": {"zip": "1"}})
        assert users.get("a") == puser("a", tags=["p", "q"],
                                       address=PAddress(city="Oslo", zip="1"))

    def test_inside_a_transaction(self):
        db = fresh_db()
        profiles = models.collection(db, Profile)
        profiles.insert(Profile(1, "ann", Address("Oslo")))
        with pytest.raises(KeyError):
            with db.transaction():
                profiles.update(1, {"name": "tx"})
                assert profiles.get(1).name == "tx"
                raise KeyError("roll back")
        assert profiles.get(1).name == "ann"
        with db.transaction():
            profiles.update(1, {"name": "kept"})
        assert profiles.get(1).name == "kept"

    def test_concurrent_updates_of_one_row_lose_nothing(self):
        db = fresh_db()
        db.register_collection("counters", json.dumps([
            field("id", "int64"), field("a", "int64"), field("b", "int64")]), "id")

        @dataclasses.dataclass
        class Counter:
            __quillstore_primary_key__ = "id"
            id: int
            a: int
            b: int

        counters = models.collection(db, Counter)
        counters.insert(Counter(1, 0, 0))
        rounds = 200
        errors = []

        class Yielding:
            """An int whose conversion lets other threads run mid-update."""

            def __init__(self, value):
                self.value = value

            def __index__(self):
                time.sleep(0)
                return self.value

        def bump(key):
            try:
                for i in range(1, rounds + 1):
                    counters.update(1, {key: Yielding(i)})
            except Exception as exc:  # noqa: BLE001
                errors.append(exc)

        old = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        try:
            threads = [threading.Thread(target=bump, args=(k,)) for k in ("a", "b")]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            sys.setswitchinterval(old)
        assert errors == []
        assert counters.get(1) == Counter(1, rounds, rounds)


# ---- What the layer keeps ------------------------------------------------------------


def test_model_classes_made_in_a_loop_are_not_kept_alive():
    db = fresh_db()
    refs = []
    for i in range(3):
        cls = dataclasses.make_dataclass("Temp", [("id", int), ("at", datetime.datetime)])
        cls.__quillstore_primary_key__ = "id"
        cls.__quillstore_collection__ = f"t{i}"
        temps = models.collection(db, cls)
        item = cls(1, datetime.datetime(2020, 1, 1, tzinfo=UTC))
        temps.insert(item)
        assert temps.get(1) == item
        refs.append(weakref.ref(cls))
        del cls, temps, item
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_repeated_calls_do_not_grow_the_heap():
    accounts = models.collection(fresh_db(), Account)
    users = models.collection(fresh_db(), PUser)

    def work():
        for i in range(50):
            accounts.insert(account(i))
            accounts.get(i)
            users.insert(puser(str(i)))
            users.get(str(i))
            users.update(str(i), {"name": "x"})
        accounts.all(fields=["id", "address.city"])
        users.all()

    work()
    gc.collect()
    before = len(gc.get_objects())
    work()
    gc.collect()
    assert len(gc.get_objects()) - before < 50


class TestReentry:
    """Python code the conversions run may use the same database."""

    def test_post_init_reading_the_collection_during_get(self):
        seen = []

        @dataclasses.dataclass
        class Node:
            __quillstore_primary_key__ = "id"
            id: int
            parent: Optional[int]

            def __post_init__(self):
                if self.parent is not None:
                    seen.append(nodes.get(self.parent))

        nodes = models.collection(fresh_db(), Node)
        nodes.insert(Node(1, None))
        nodes.insert(Node(2, 1))
        seen.clear()
        got = nodes.get(2)
        assert seen == [Node(1, None)]
        assert (got.id, got.parent) == (2, 1)

    def test_patch_whose_conversion_rewrites_the_row_gives_up_cleanly(self):
        db = fresh_db()
        profiles = models.collection(db, Profile)
        profiles.insert(Profile(1, "ann", Address("Oslo")))
        calls = []

        class Meddling:
            def __index__(self):
                calls.append(1)
                db.insert("profiles", {"id": 1, "name": f"n{len(calls)}",
                                       "address": {"city": "x", "zip": None}, "visits": 0})
                return 5

        with pytest.raises(RuntimeError, match="^update gave up"):
            profiles.update(1, {"visits": Meddling()})
        assert profiles.get(1).visits == 0

    def test_patch_whose_conversion_writes_once_is_merged_into_the_new_row(self):
        db = fresh_db()
        profiles = models.collection(db, Profile)
        profiles.insert(Profile(1, "ann", Address("Oslo")))
        calls = []

        class WritesOnce:
            def __index__(self):
                if not calls:
                    profiles.update(1, {"name": "bo"})
                calls.append(1)
                return 5

        profiles.update(1, {"visits": WritesOnce()})
        assert profiles.get(1) == Profile(1, "bo", Address("Oslo"), 5)


def test_a_collection_held_by_its_model_class_is_collected():
    @dataclasses.dataclass
    class Held:
        __quillstore_primary_key__ = "id"
        id: int

    Held.store = models.collection(fresh_db(), Held)
    Held.query = Held.store.where(Held.id, 1)
    ref = weakref.ref(Held)
    del Held
    gc.collect()
    assert ref() is None


def test_apply_registers_the_model_schema_that_collection_then_accepts():
    db = contacts_db()
    Wider = contact_model(
        [("id", str), ("name", str), ("email", str), ("phone", Optional[str])],
        [models.unique("email"), models.index("phone", name="by_phone")],
    )
    with pytest.raises(QuillStoreSchemaError, match="unknown field"):
        models.collection(db, Wider)
    assert models.plan(db, Wider) == {"change": "safe", "steps": []}
    assert models.apply(db, Wider) == 2
    contacts = models.collection(db, Wider)
    contacts.insert(Wider("a", "Ann", "a@x", "555"))
    assert contacts.where("phone", "555").explain() == (
        "Plan:\n  IndexLookup index=by_phone kind=NonUnique\n")


def test_class_and_init_only_variables_are_not_fields():
    @dataclasses.dataclass
    class Counter:
        __quillstore_primary_key__: typing.ClassVar[str] = "id"
        instances: typing.ClassVar[int] = 0
        id: int
        start: dataclasses.InitVar[int] = 0
        value: int = 0

        def __post_init__(self, start):
            self.value += start

    assert same_catalog(Counter, [field("id", "int64"), field("value", "int64")])
    counters = models.collection(fresh_db(), Counter)
    counters.insert(Counter(1, start=5))
    assert counters.get(1) == Counter(1, value=5)
