"""Collection and Query: building queries from Python, explaining their
plans and running them, on every kind of handle."""
import gc
import json
import threading

import pytest

from quillstore import Database, Query, QuillStoreQueryError, QuillStoreSchemaError

from conftest import fields_json

PEOPLE_FIELDS = fields_json(
    ("id", "int64"),
    ("name", "string"),
    ("email", "string"),
    ("team", {"optional": "string"}),
    ("age", {"optional": "int64"}),
    ("role", {"enum": ["admin", "user"]}),
    ("score", {"optional": {"optional": "float64"}}),
    ("address", {"optional": {"object": [
        {"path": ["city"], "type": "string"},
        {"path": ["zip"], "type": {"optional": "string"}},
    ]}}),
    ("tags", {"optional": {"list": "string"}}),
)
PEOPLE_INDEXES = json.dumps([
    {"name": "by_email", "path": ["email"], "kind": "unique"},
    {"name": "by_team", "path": ["team"], "kind": "index"},
    {"name": "by_age", "path": ["age"], "kind": "index"},
])
PEOPLE = [
    {"id": 1, "name": "ann", "email": "ann@x", "team": "red", "age": 30, "role": "admin",
     "score": 1.5, "address": {"city": "Oslo", "zip": "0150"}, "tags": ["a"]},
    {"id": 2, "name": "bob", "email": "bob@x", "team": "blue", "age": 25, "role": "user",
     "score": None, "address": {"city": "Bergen", "zip": None}, "tags": []},
    {"id": 3, "name": "cy", "email": "cy@x", "team": "red", "age": None, "role": "user",
     "score": 2.5, "address": None},
    {"id": 4, "name": "di", "email": "di@x", "team": None, "age": 30, "role": "user",
     "score": -1.0, "address": {"city": "Oslo", "zip": None}},
    {"id": 5, "name": "ed", "email": "ed@x", "team": "blue", "age": 41, "role": "admin"},
]

BLOCKED = (
    "operation blocked: a transaction is open on this database handle; "
    "finish or roll back the transaction first"
)
PATH_FORMS = 'path must be a dotted string ("a.b") or list[str]'


def fill(db):
    db.register_collection("people", PEOPLE_FIELDS, "id", PEOPLE_INDEXES)
    for row in PEOPLE:
        db.insert("people", row)


@pytest.fixture
def db():
    database = Database.open_in_memory()
    fill(database)
    return database


@pytest.fixture
def people(db):
    return db.collection("people")


class Ref:
    """Stands for a field reference of the model layer: only `path` counts."""

    def __init__(self, path):
        self.path = path


def ids(rows):
    return [row["id"] for row in rows]


def id_set(query):
    return sorted(ids(query.all()))


def string(text):
    return f'String("{text}")'


def eq(name, value):
    return f'Eq {{ path: FieldPath(["{name}"]), value: {value} }}'


class TestPaths:
    @pytest.mark.parametrize(
        "path",
        ["address.city", " \taddress.city\u3000", ["address", "city"], ("address", "city"),
         Ref(["address", "city"]), Ref(("address", "city"))],
        ids=["dotted", "blanks-around", "list", "tuple", "ref-list", "ref-tuple"],
    )
    def test_every_form_names_the_same_field(self, people, path):
        query = people.where(path, "Oslo")
        assert query.explain() == (
            'Plan:\n  CollectionScan\n'
            '  Filter Eq { path: FieldPath(["address", "city"]), value: String("Oslo") }\n'
        )
        assert id_set(query) == [1, 4]
        either = people.where("id", 1).or_where(people.where("id", 5))
        assert id_set(either.and_where(path, "Oslo")) == [1]

    @pytest.mark.parametrize(
        "path, message",
        [
            ("", "path must be non-empty"),
            (" \n ", "path must be non-empty"),
            ([], "path must have at least one segment"),
            ((), "path must have at least one segment"),
            (["address", ""], "path segments must be non-empty"),
            ("address..city", "invalid path"),
            (".name", "invalid path"),
            ("name.", "invalid path"),
            (None, PATH_FORMS),
            (5, PATH_FORMS),
            (b"name", PATH_FORMS),
            ({"name": 1}, PATH_FORMS),
            (["name", 1], PATH_FORMS),
            (Ref("name"), PATH_FORMS),
            (Ref([]), PATH_FORMS),
            (Ref(["name", ""]), PATH_FORMS),
            ("nope", "unknown field path"),
            (" name . city", "unknown field path"),
            ("address.nope", "unknown field path"),
            ("name.first", "unknown field path"),
            ("tags.x", "unknown field path"),
        ],
    )
    def test_bad_paths(self, people, path, message):
        start = people.where("id", 1)
        before = start.explain()
        for build in (lambda: people.where(path, 1), lambda: start.and_where(path, 1),
                      lambda: start.lt_where(path, 1)):
            with pytest.raises(ValueError) as info:
                build()
            assert str(info.value) == message
        assert start.explain() == before

    def test_reference_path_attribute_is_tried_first_and_its_failures_ignored(self, people):
        class NamedList(list):
            path = ["email"]

        class Raising:
            @property
            def path(self):
                raise RuntimeError("boom")

        assert id_set(people.where(NamedList(["name"]), "bob@x")) == [2]
        with pytest.raises(ValueError, match=r"^path must be a dotted string"):
            people.where(Raising(), 1)

    def test_unknown_collection_is_the_engine_error(self, db):
        with pytest.raises(QuillStoreSchemaError) as info:
            db.collection("nobody")
        assert str(info.value) == 'schema error: unknown collection name "nobody"'
        assert info.value.details == {"name": "nobody", "variant": "unknown_collection_name"}
        with pytest.raises(TypeError, match="'name' must be str"):
            db.collection(b"people")

    def test_order_by_checks_only_the_form(self, people):
        # A path the schema lacks orders every row as one without a value,
        # so the primary key decides.
        assert ids(people.where("role", "user").order_by("nope.x", desc=True).all()) == [4, 3, 2]
        for path, message in [("a..b", "invalid path"), ("", "path must be non-empty"),
                              (7, PATH_FORMS)]:
            with pytest.raises(ValueError) as info:
                people.where("id", 1).order_by(path)
            assert str(info.value) == message
        with pytest.raises(TypeError, match="'desc' must be bool, not int"):
            people.where("id", 1).order_by("age", desc=1)
        with pytest.raises(TypeError):
            people.where("id", 1).order_by("age", True)


class TestBuilders:
    def test_conditions_append_to_one_and_and_the_receiver_stays(self, people):
        first = people.where("name", "ann")
        second = first.and_where("role", "admin")
        third = second.lt_where("score", 2)
        scan = "Plan:\n  CollectionScan\n"
        assert first.explain() == scan + f'  Filter {eq("name", string("ann"))}\n'
        assert third.explain() == scan + (
            f'  Filter And([{eq("name", string("ann"))}, {eq("role", string("admin"))}, '
            'Lt { path: FieldPath(["score"]), value: Float64(2.0) }])\n'
        )
        assert id_set(first) == [1] and id_set(third) == [1]
        assert id_set(second.gt_where("score", 2)) == []
        assert second.explain() == scan + (
            f'  Filter And([{eq("name", string("ann"))}, {eq("role", string("admin"))}])\n'
        )

    def test_or_keeps_two_children_and_a_later_and_wraps_it(self, people):
        either = people.where("name", "ann").or_where(people.where("name", "bob"))
        query = either.or_where(people.where("age", 41)).and_where("role", "user")
        assert query.explain() == (
            "Plan:\n  CollectionScan\n  Filter And([Or([Or(["
            f'{eq("name", string("ann"))}, {eq("name", string("bob"))}]), '
            f'{eq("age", "Int64(41)")}]), {eq("role", string("user"))}])\n'
        )
        assert id_set(either) == [1, 2]
        assert id_set(query) == [2]

    def test_or_where_takes_limit_and_order_from_the_receiver_first(self, people):
        a, b = people.where("role", "user"), people.where("role", "admin")
        by_age = '  OrderBy FieldPath(["age"]) Asc\n'
        cases = [
            (a.limit(1), b.limit(2).order_by("age"), "  Limit 1\n" + by_age),
            (a, b.limit(2).order_by("age"), "  Limit 2\n" + by_age),
            (a.order_by("name", desc=True), b.order_by("age").limit(3),
             '  Limit 3\n  OrderBy FieldPath(["name"]) Desc\n'),
            (a, b, ""),
        ]
        for left, right, tail in cases:
            assert left.or_where(right).explain().endswith("])\n" + tail)
        assert ids(a.order_by("age", desc=True).or_where(b.limit(2)).all()) == [3, 5]

    def test_or_where_refuses_other_collections_and_other_objects(self, db, people):
        db.register_collection("pets", fields_json(("id", "int64")), "id")
        pets = db.collection("pets").where("id", 1)
        spaced = db.collection(" people").where("id", 1)
        for other in (pets, spaced):
            with pytest.raises(ValueError, match="^or_where requires the same collection$"):
                people.where("id", 1).or_where(other)
        assert id_set(spaced) == [1]
        for other in (None, people, "people"):
            with pytest.raises(TypeError, match="'other'"):
                people.where("id", 1).or_where(other)

    def test_filter_nesting_is_bounded(self, people):
        """Each or_where nests the filter one level deeper; past 512 levels the
        builder refuses, so no filter can be deep enough to exhaust a thread's
        stack while it is copied, run, explained or freed."""
        query = people.where("id", 1)
        for i in range(2, 512):
            query = query.or_where(people.where("id", i))
        nested = query.and_where("role", "user")  # a new And above the Or: 512 levels
        deepest = query.or_where(people.where("id", 512))  # 512 levels
        assert id_set(deepest) == [1, 2, 3, 4, 5] and len(deepest.explain()) > 512
        # Appending to an And adds no level.
        assert id_set(nested.and_where("age", 41)) == [] and id_set(nested) == [2, 3, 4]
        for build in (
            lambda: deepest.or_where(people.where("id", 0)),
            lambda: people.where("id", 0).or_where(deepest),
            lambda: nested.or_where(people.where("id", 0)),
            lambda: deepest.and_where("role", "user"),
        ):
            with pytest.raises(ValueError) as info:
                build()
            assert str(info.value) == "query filter nesting depth 513 exceeds maximum 512"

    @pytest.mark.parametrize(
        "n, exc", [(-1, OverflowError), (2**64, OverflowError), ("3", TypeError), (1.0, TypeError)]
    )
    def test_bad_limits(self, people, n, exc):
        with pytest.raises(exc):
            people.where("id", 1).limit(n)

    def test_limit_bounds_are_checked_when_run(self, people):
        query = people.where("role", "user")
        assert len(query.limit(1048576).all()) == 3
        assert query.limit(5).limit(1).explain().endswith("  Limit 1\n")
        for n in (1048577, 2**64 - 1):
            for run in (query.limit(n).all, query.limit(n).explain):
                with pytest.raises(QuillStoreQueryError) as info:
                    run()
                assert str(info.value) == f"query error: query limit {n} exceeds maximum 1048576"
                assert info.value.code == "query"

    def test_keywords_and_instances(self, people):
        query = people.where(path="name", value="ann").and_where(value=30, path="age")
        assert isinstance(query, Query) and id_set(query) == [1]
        assert sorted(ids(people.all(fields="id"))) == sorted(ids(people.all(fields=["id"])))
        with pytest.raises(TypeError):
            people.where("name")
        with pytest.raises(AttributeError):
            query.where("name", "x")


class TestExplain:
    @pytest.mark.parametrize(
        "build, text",
        [
            (lambda c: c.where("email", "ann@x"),
             "Plan:\n  IndexLookup index=by_email kind=Unique\n"),
            (lambda c: c.where("team", "red").and_where("name", "ann"),
             "Plan:\n  IndexLookup index=by_team kind=NonUnique\n"
             f'  ResidualFilter {eq("name", string("ann"))}\n'),
            (lambda c: c.where("team", "red").and_where("email", "cy@x"),
             "Plan:\n  IndexLookup index=by_email kind=Unique\n"
             f'  ResidualFilter {eq("team", string("red"))}\n'),
            (lambda c: c.gte_where("age", 18).lt_where("age", 65),
             "Plan:\n  IndexRangeLookup index=by_age kind=NonUnique\n"
             "  KeyRange lo >= Int64(18)\n  KeyRange hi < Int64(65)\n"),
            (lambda c: c.where("name", "ann").lte_where("score", 1e16),
             "Plan:\n  CollectionScan\n"
             f'  Filter And([{eq("name", string("ann"))}, '
             'Lte { path: FieldPath(["score"]), value: Float64(1e16) }])\n'),
            (lambda c: c.where("email", "ann@x").or_where(c.where("email", "bob@x")),
             "Plan:\n  CollectionScan\n"
             f'  Filter Or([{eq("email", string("ann@x"))}, '
             f'{eq("email", string("bob@x"))}])\n'),
            (lambda c: c.where("name", "ann").order_by("age", desc=True).limit(3),
             "Plan:\n  CollectionScan\n"
             f'  Filter {eq("name", string("ann"))}\n'
             '  Limit 3\n  OrderBy FieldPath(["age"]) Desc\n'),
        ],
        ids=["unique", "non-unique-residual", "unique-wins", "range", "scan", "or", "order-limit"],
    )
    def test_plans(self, people, build, text):
        assert build(people).explain() == text


class TestAll:
    @pytest.mark.parametrize(
        "build, expected",
        [
            (lambda c: c.where("name", "ann"), [1]),
            (lambda c: c.where("email", "bob@x"), [2]),
            (lambda c: c.where("email", "zed@x"), []),
            (lambda c: c.where("team", "red"), [1, 3]),
            (lambda c: c.where("age", 30), [1, 4]),
            (lambda c: c.gte_where("age", 30), [1, 4, 5]),
            (lambda c: c.gte_where("age", 0).lt_where("age", 30), [2]),
            (lambda c: c.gte_where("age", 0).lte_where("age", 30), [1, 2, 4]),
            (lambda c: c.gte_where("age", 0).gt_where("age", 30), [5]),
            (lambda c: c.where("address.city", "Oslo"), [1, 4]),
            (lambda c: c.gte_where("address.zip", ""), [1]),
            (lambda c: c.where("team", "red").and_where("age", 30), [1]),
            (lambda c: c.where("team", "red").or_where(c.where("team", "blue")), [1, 2, 3, 5]),
            (lambda c: c.gte_where("name", "c").and_where("role", "user"), [3, 4]),
        ],
    )
    def test_filters(self, people, build, expected):
        rows = build(people).all()
        assert sorted(ids(rows)) == expected
        for row in rows:
            assert row == people.where("id", row["id"]).all()[0]

    def test_rows_come_back_as_stored(self, db, people):
        rows = sorted(people.all(), key=lambda r: r["id"])
        assert rows == [db.get("people", i) for i in range(1, 6)]
        rows[0]["name"] = "changed"
        assert db.get("people", 1)["name"] == "ann"

    @pytest.mark.parametrize(
        "path, desc, limit, expected",
        [
            ("age", False, None, [2, 1, 4, 5, 3]),
            ("age", True, None, [3, 5, 4, 1, 2]),
            ("age", False, 3, [2, 1, 4]),
            ("age", True, 2, [3, 5]),
            ("age", False, 5, [2, 1, 4, 5, 3]),
            ("address.city", False, None, [2, 1, 4, 3, 5]),
            ("address.city", True, None, [5, 3, 4, 1, 2]),
            ("age", False, 0, []),
        ],
    )
    def test_order_and_limit(self, people, path, desc, limit, expected):
        query = people.gte_where("id", 0).order_by(path, desc=desc)
        if limit is not None:
            query = query.limit(limit)
        assert ids(query.all()) == expected

    def test_limit_without_order(self, people):
        assert len(people.where("role", "user").limit(2).all()) == 2
        assert people.where("role", "user").limit(0).all() == []

    def test_projections(self, people):
        one = people.where("id", 1)
        assert one.all(fields=["address.city", "address.zip", "id"]) == [
            {"address": {"city": "Oslo", "zip": "0150"}, "id": 1}
        ]
        assert one.all(["address.zip", "address"]) == [{"address": {"city": "Oslo", "zip": "0150"}}]
        assert one.all(("tags", Ref(["email"]))) == [{"email": "ann@x", "tags": ["a"]}]
        assert one.all(Ref(["address", "city"])) == [{"address": {"city": "Oslo"}}]
        # No address: the nested paths are left out.
        assert people.where("id", 3).all(["id", "address.city"]) == [{"id": 3}]
        assert sorted(r["name"] for r in people.all("name")) == ["ann", "bob", "cy", "di", "ed"]
        assert all(list(r) == ["name"] for r in people.all(" name "))

    @pytest.mark.parametrize(
        "fields, message",
        [
            ([], "fields must list at least one schema path"),
            ((), "fields must list at least one schema path"),
            (["id", "nope"], 'unknown field path for this collection: ["nope"]'),
            ("address.nope", 'unknown field path for this collection: ["address", "nope"]'),
            (['q"x'], 'unknown field path for this collection: ["q\\"x"]'),
            (["id", "a..b"], "invalid path"),
            ([["id"], 5], PATH_FORMS),
            (5, PATH_FORMS),
            ("", "path must be non-empty"),
        ],
    )
    def test_bad_fields(self, people, fields, message):
        for run in (people.all, people.where("id", 1).all):
            with pytest.raises(ValueError) as info:
                run(fields)
            assert str(info.value) == message

    def test_empty_collection(self, db):
        db.register_collection("empty", fields_json(("id", "int64")), "id")
        empty = db.collection("empty")
        assert empty.all() == []
        assert empty.where("id", 1).all(["id"]) == []


class TestValueConversion:
    def test_enum_fields_compare_as_strings(self, people):
        assert id_set(people.where("role", "admin")) == [1, 5]
        assert people.where("role", "nobody").all() == []
        assert people.where("role", "admin").explain().endswith(
            f'Filter {eq("role", string("admin"))}\n'
        )
        with pytest.raises(TypeError):
            people.where("role", 1)

    def test_doubly_optional_fields_take_the_inner_type(self, people):
        assert id_set(people.where("score", 2.5)) == [3]
        assert id_set(people.gte_where("score", 1)) == [1, 3]
        with pytest.raises(TypeError):
            people.where("score", "high")

    @pytest.mark.parametrize(
        "path, value, exc, message",
        [
            ("address", {"city": "Oslo"}, ValueError,
             "internal: scalar_from_py called on composite type"),
            ("tags", ["a"], ValueError, "internal: scalar_from_py called on composite type"),
            ("age", None, TypeError, None),
            ("score", None, TypeError, None),
            ("role", None, TypeError, None),
            ("age", "30", TypeError, None),
            ("age", 2**63, OverflowError, None),
            ("name", b"ann", TypeError, None),
        ],
    )
    def test_refused_values(self, people, path, value, exc, message):
        with pytest.raises(exc) as info:
            people.where(path, value)
        if message:
            assert str(info.value) == message

    def test_values_take_the_declared_type(self, people):
        # An int for a float field is a float; True for an int field is 1.
        assert people.where("score", 2).explain().endswith("value: Float64(2.0) }\n")
        assert people.where("id", True).explain().endswith("value: Int64(1) }\n")
        assert id_set(people.where("id", True)) == [1]


class TestHandles:
    def test_a_query_keeps_its_database_alive(self):
        db = Database.open_in_memory()
        fill(db)
        query = db.collection("people").where("team", "red")
        del db
        gc.collect()
        assert id_set(query) == [1, 3]

    def test_read_only_handle_attached_to_a_writer(self, db_path):
        writer = Database.open(db_path)
        fill(writer)
        reader = Database.open(db_path, read_only=True)
        query = reader.collection("people").where("team", "red")
        assert id_set(query) == [1, 3]
        writer.insert("people", {"id": 6, "name": "fay", "email": "fay@x", "team": "red",
                                 "role": "user"})
        assert id_set(query) == [1, 3, 6]
        assert query.explain() == "Plan:\n  IndexLookup index=by_team kind=NonUnique\n"

    def test_queries_inside_a_transaction_see_staged_rows(self, db, people):
        staged = {"id": 6, "name": "fay", "email": "fay@x", "team": "red", "role": "user"}
        query = people.where("team", "red")
        with pytest.raises(KeyError):
            with db.transaction():
                db.insert("people", staged)
                db.delete("people", 1)
                assert id_set(query) == [3, 6]
                projected = sorted(query.all(["email"]), key=lambda row: row["email"])
                assert projected == [{"email": "cy@x"}, {"email": "fay@x"}]
                assert query.explain() == "Plan:\n  IndexLookup index=by_team kind=NonUnique\n"
                raise KeyError
        assert id_set(query) == [1, 3]

    def test_other_threads_are_blocked_while_a_transaction_is_open(self, db, people):
        query = people.where("team", "red")
        engine_calls = {
            "all": query.all,
            "explain": query.explain,
            "and_where": lambda: query.and_where("age", 1),
            "Collection.all": people.all,
            "Collection.where": lambda: people.where("id", 1),
            "collection": lambda: db.collection("people"),
        }
        outcomes = {}

        def run():
            for name, call in engine_calls.items():
                try:
                    call()
                    outcomes[name] = "ran"
                except RuntimeError as e:
                    outcomes[name] = str(e)
            # Builders that need no schema never touch the engine.
            outcomes["builders"] = type(query.limit(1).order_by("age").or_where(query)).__name__

        with db.transaction():
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
            assert id_set(query) == [1, 3]
        assert outcomes == {**{name: BLOCKED for name in engine_calls}, "builders": "Query"}
        assert id_set(query) == [1, 3]
