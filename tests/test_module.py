"""The module's surface and the mapping of engine errors to exceptions."""
import errno
import inspect

import pytest

import quillstore
from quillstore import (
    Collection,
    Database,
    QuillStoreFormatError,
    QuillStoreSchemaError,
    QuillStoreTransactionError,
    QuillStoreValidationError,
    Query,
    Transaction,
)

from conftest import fields_json

EXCEPTIONS = [
    ("QuillStoreFormatError", ValueError),
    ("QuillStoreSchemaError", ValueError),
    ("QuillStoreValidationError", ValueError),
    ("QuillStoreQueryError", ValueError),
    ("QuillStoreTransactionError", RuntimeError),
]


class TestSurface:
    def test_all_lists_attributes_in_the_order_they_were_added(self):
        assert quillstore.__all__ == [
            "__doc__",
            "__version__",
            "Database",
            "Transaction",
            "AsyncDatabase",
            "AsyncTransaction",
            "Collection",
            "Query",
            "AsyncCollection",
            "AsyncQuery",
            *[name for name, _ in EXCEPTIONS],
            "models",
            "dbapi",
        ]
        for name in quillstore.__all__:
            assert hasattr(quillstore, name)

    def test_version_and_docstrings(self):
        assert quillstore.__version__ == "0.16.0"
        title, body = quillstore.__doc__.split("\n\n")
        assert "QuillStore Python bindings" in title and "\n" not in title
        assert body.startswith("Import ``Database`` (``open``, ``register_collection``")
        assert body.endswith("See the package README for ``fields_json`` and error mapping.")
        assert Database.__doc__ == (
            "Python `Database`: QuillStore engine with concurrent reads and exclusive writes."
        )
        assert Transaction.__doc__ == (
            "Context manager returned by ``Database.transaction()`` "
            "(``with`` / ``__enter__`` / ``__exit__``)."
        )
        assert Collection.__doc__ == "" and Query.__doc__ == ""

    @pytest.mark.parametrize("cls", [Database, Transaction, Collection, Query])
    def test_classes_report_builtins_and_refuse_instantiation(self, cls):
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == cls.__name__
        assert cls.__bases__ == (object,)
        with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{cls.__name__}' instances$"):
            cls()

    @pytest.mark.parametrize(
        "method, signature",
        [
            (Database.open, "(path, *, read_only=False, recovery=None)"),
            (Database.open_in_memory, "()"),
            (Database.open_snapshot_bytes, "(data)"),
            (Database.open_snapshot, "(path)"),
            (Database.restore_snapshot, "(snapshot_path, dest_path)"),
            (Database.path, "(self, /)"),
            (Database.register_collection,
             "(self, /, name, fields_json, primary_field, indexes_json=None)"),
            (Database.collection_names, "(self, /)"),
            (Database.collection, "(self, /, name)"),
            (Database.insert, "(self, /, collection_name, row)"),
            (Database.get, "(self, /, collection_name, pk)"),
            (Database.delete, "(self, /, collection_name, pk)"),
            (Database.register_schema_version,
             "(self, /, collection_name, fields_json, indexes_json=None, force=False)"),
            (Database.plan_schema_version,
             "(self, /, collection_name, fields_json, indexes_json=None)"),
            (Database.backfill_top_level_field, "(self, /, collection_name, field, value)"),
            (Database.backfill_field_at_path, "(self, /, collection_name, path, value)"),
            (Database.rebuild_indexes, "(self, /, collection_name)"),
            (Database.snapshot_bytes, "(self, /)"),
            (Database.export_snapshot, "(self, /, dest_path)"),
            (Database.compact_to, "(self, /, dest_path)"),
            (Database.compact, "(self, /)"),
            (Database.checkpoint, "(self, /)"),
            (Database.transaction, "(self, /)"),
            (Transaction.__enter__, "(self, /)"),
            (Transaction.__exit__, "(self, /, exc_type=None, _exc_value=None, _traceback=None)"),
            (Collection.where, "(self, /, path, value)"),
            (Collection.gte_where, "(self, /, path, value)"),
            (Collection.all, "(self, /, fields=None)"),
            (Query.limit, "(self, /, n)"),
            (Query.and_where, "(self, /, path, value)"),
            (Query.lt_where, "(self, /, path, value)"),
            (Query.lte_where, "(self, /, path, value)"),
            (Query.gt_where, "(self, /, path, value)"),
            (Query.gte_where, "(self, /, path, value)"),
            (Query.or_where, "(self, /, other)"),
            (Query.order_by, "(self, /, path, *, desc=False)"),
            (Query.explain, "(self, /)"),
            (Query.all, "(self, /, fields=None)"),
        ],
    )
    def test_text_signatures(self, method, signature):
        assert str(inspect.signature(method)) == signature
        # After the signature, one line says what the method does.
        assert method.__doc__ and "\n" not in method.__doc__

    def test_recovery_info_is_a_read_only_attribute(self):
        db = Database.open_in_memory()
        with pytest.raises(AttributeError):
            db.recovery_info = {}

    @pytest.mark.parametrize("name, base", EXCEPTIONS)
    def test_exception_classes(self, name, base):
        cls = getattr(quillstore, name)
        assert issubclass(cls, base)
        assert cls.__module__ == "quillstore" and cls.__name__ == name
        assert cls.__doc__ is None
        others = [getattr(quillstore, n) for n, _ in EXCEPTIONS if n != name]
        assert not any(issubclass(cls, o) for o in others)

    def test_exception_classes_survive_reimport(self):
        """A second import builds a new module over the same classes, so an
        except clause written against either catches what both raise."""
        import importlib.util
        import sys

        spec = importlib.util.find_spec("quillstore")
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(second)
        assert second is not sys.modules["quillstore"]
        assert second.QuillStoreSchemaError is QuillStoreSchemaError
        assert second.Database is Database
        assert second.__all__ == quillstore.__all__

    def test_subinterpreters_are_refused_cleanly(self, capfd):
        testcapi = pytest.importorskip("_testcapi")
        if not hasattr(testcapi, "run_in_subinterp"):
            pytest.skip("no subinterpreter helper")
        assert testcapi.run_in_subinterp("import quillstore") == -1
        assert "ImportError: quillstore can only be imported in the main interpreter" in (
            capfd.readouterr().err
        )
        assert Database.open_in_memory().collection_names() == []


class TestErrorMapping:
    def test_schema_error(self, db):
        with pytest.raises(QuillStoreSchemaError) as info:
            db.register_collection("users", fields_json(("id", "int64")), "id")
        err = info.value
        assert str(err) == 'schema error: duplicate collection name: "users"'
        assert err.args == ('schema error: duplicate collection name: "users"',)
        assert err.code == "schema"
        assert err.details == {"name": "users", "variant": "duplicate_collection_name"}
        assert list(err.details) == ["name", "variant"]

    def test_schema_error_with_number_details_in_key_order(self, db):
        with pytest.raises(QuillStoreSchemaError) as info:
            db.get("nope", 1)
        assert info.value.details == {"name": "nope", "variant": "unknown_collection_name"}

    def test_format_error(self):
        with pytest.raises(QuillStoreFormatError) as info:
            Database.open_snapshot_bytes(b"TDB1" + bytes(100))
        err = info.value
        assert str(err) == 'format error: bad magic bytes: expected "TDB0", got [54, 44, 42, 31]'
        assert err.code == "format"
        assert err.details == {"got": "[54, 44, 42, 31]", "variant": "bad_magic"}

    def test_validation_error_with_path(self):
        db = Database.open_in_memory()
        db.register_collection(
            "c", fields_json(("id", "int64"), ("n", "int64", [{"min_i64": 10}])), "id"
        )
        with pytest.raises(QuillStoreValidationError) as info:
            db.insert("c", {"id": 1, "n": 3})
        err = info.value
        assert err.code == "validation"
        assert str(err).startswith("validation error at n: ")
        assert list(err.details) == ["message", "path"]
        assert err.details["path"] == "n"
        assert str(err) == f"validation error at n: {err.details['message']}"

    def test_transaction_error(self, db):
        with pytest.raises(QuillStoreTransactionError) as info:
            db.transaction().__exit__(None, None, None)
        err = info.value
        assert str(err) == "transaction error: no active transaction"
        assert err.code == "transaction"
        assert err.details == {"variant": "no_active_transaction"}

    def test_io_error_is_oserror_with_the_system_text(self, tmp_path):
        with pytest.raises(OSError) as info:
            Database.open_snapshot(str(tmp_path / "missing.snap"))
        err = info.value
        assert type(err) is FileNotFoundError and err.errno == errno.ENOENT
        assert str(err) == "No such file or directory"
        assert not hasattr(err, "code") and not hasattr(err, "details")

    def test_value_error_handler_catches_engine_value_errors(self, db):
        with pytest.raises(ValueError):
            db.register_collection("users", fields_json(("id", "int64")), "id")
