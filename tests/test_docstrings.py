"""Every public function, method and property says in one line what it does,
after a text signature that `inspect` can read; the type stubs and the
`py.typed` marker ship beside the module, and name everything it holds."""
import ast
import inspect
import pathlib
import subprocess
import sys
import types

import pytest

import quillstore
from quillstore import dbapi, models

# Classes whose docstring is empty on purpose, and the exception classes,
# which have none.
EMPTY_CLASS_DOCS = {
    "AsyncCollection", "AsyncQuery", "Collection", "Query",
    "ConstraintSpec", "FieldRef", "IndexSpec", "Connection", "Cursor",
}
NO_CLASS_DOCS = {
    "QuillStoreFormatError", "QuillStoreSchemaError", "QuillStoreValidationError",
    "QuillStoreQueryError", "QuillStoreTransactionError",
}
# Attributes every class gets from its creation, not members it defines.
CLASS_PLUMBING = {"__doc__", "__module__", "__new__", "__weakref__", "__dict__"}

MODULES = [quillstore, models, dbapi]
PACKAGE_DIR = pathlib.Path(quillstore.__file__).parent
STUBS = {quillstore: "__init__.pyi", models: "models.pyi", dbapi: "dbapi.pyi"}


def public_names(module):
    return sorted(n for n in dir(module) if not n.startswith("_"))


def classes():
    return [
        getattr(m, n) for m in MODULES for n in public_names(m)
        if isinstance(getattr(m, n), type)
    ]


def functions():
    return [
        (f"{m.__name__}.{n}", getattr(m, n)) for m in MODULES for n in public_names(m)
        if isinstance(getattr(m, n), types.BuiltinFunctionType)
    ]


def members():
    """(qualified name, kind, object) for every member each class defines."""
    out = []
    for cls in classes():
        for name, raw in vars(cls).items():
            if name in CLASS_PLUMBING:
                continue
            if isinstance(raw, (types.GetSetDescriptorType, types.MemberDescriptorType)):
                out.append((f"{cls.__name__}.{name}", "property", raw))
            else:
                out.append((f"{cls.__name__}.{name}", "callable", getattr(cls, name)))
    return out


def test_the_walk_reaches_every_kind_of_member():
    found = {name for name, _, _ in members()} | {name for name, _ in functions()}
    for expected in ["Database.open", "Database.recovery_info", "Transaction.__exit__",
                     "AsyncQuery.or_where", "models.constrained", "FieldRef.path",
                     "IndexSpec.field", "Cursor.description", "dbapi.connect"]:
        assert expected in found


@pytest.mark.parametrize(
    "name, obj", functions() + [(n, o) for n, kind, o in members() if kind == "callable"],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_callables_have_a_text_signature_and_a_one_line_summary(name, obj):
    assert obj.__text_signature__, f"{name} has no text signature"
    inspect.signature(obj)  # the text signature parses
    doc = obj.__doc__ or ""
    first = doc.split("\n", 1)[0]
    assert first.strip(), f"{name} has no docstring after its signature"
    assert first.endswith("."), f"{name}: {first!r} does not end with a period"


@pytest.mark.parametrize(
    "name, descriptor", [(n, o) for n, kind, o in members() if kind == "property"],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_properties_have_a_one_line_docstring(name, descriptor):
    doc = descriptor.__doc__ or ""
    assert doc.strip() and "\n" not in doc, f"{name}: {doc!r}"
    assert doc.endswith("."), f"{name}: {doc!r} does not end with a period"


@pytest.mark.parametrize("cls", classes(), ids=lambda c: c.__name__)
def test_class_docstrings(cls):
    if cls.__name__ in NO_CLASS_DOCS:
        assert cls.__doc__ is None
    elif cls.__name__ in EMPTY_CLASS_DOCS:
        assert cls.__doc__ == ""
    else:
        assert cls.__doc__ and "\n" not in cls.__doc__, cls.__name__
        assert cls.__doc__.endswith("."), cls.__name__


def test_marker_and_stubs_sit_beside_the_module():
    for name in ["py.typed", *STUBS.values()]:
        assert (PACKAGE_DIR / name).is_file(), f"{name} missing from {PACKAGE_DIR}"


def stub_names(filename):
    """Top-level names a stub defines, and the members of each class."""
    tree = ast.parse((PACKAGE_DIR / filename).read_text())
    top, per_class = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            top.add(node.name)
            per_class[node.name] = {
                n.name if not isinstance(n, ast.AnnAssign) else n.target.id
                for n in node.body
                if isinstance(n, (ast.FunctionDef, ast.AnnAssign))
            }
        elif isinstance(node, ast.FunctionDef):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        elif isinstance(node, ast.ImportFrom) and node.module is None:
            top.update(a.asname for a in node.names if a.asname == a.name)
    return top, per_class


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_stubs_name_every_public_member(module):
    """A function, class or method added to the module without a stub fails
    here even where mypy is not installed (the full comparison of types and
    signatures is `scripts/check_types.sh`)."""
    top, per_class = stub_names(STUBS[module])
    assert set(public_names(module)) <= top
    for name in public_names(module):
        cls = getattr(module, name)
        if not isinstance(cls, type) or issubclass(cls, BaseException):
            continue
        defined = {n for n in vars(cls) if n not in CLASS_PLUMBING}
        assert defined <= per_class[name], f"{name}: {sorted(defined - per_class[name])}"


def test_typed_example_runs():
    """The example that mypy checks against the stubs also runs as written."""
    example = pathlib.Path(__file__).resolve().parent.parent / "examples" / "typed_tour.py"
    if not example.is_file():
        pytest.skip("no examples beside the tests")
    result = subprocess.run([sys.executable, str(example)], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
