"""Row values as JSON for ``quillstore dump`` and ``quillstore load``.

The encoding is driven by the collection's schema, so every value goes out as
plain JSON and comes back as the same value:

* ``bool``, ``string`` and enum values are JSON booleans and strings;
* ``int64``, ``uint64`` and ``timestamp`` (Unix microseconds) are JSON
  integers; one whose magnitude exceeds 2**53 (beyond what a double holds
  exactly) is written as a decimal string instead, e.g. ``"18446744073709551615"``;
* ``float64`` is a JSON number; NaN and the infinities are the strings
  ``"NaN"``, ``"Infinity"`` and ``"-Infinity"``;
* ``bytes`` is a standard base64 string (``"AAEC/w=="``);
* ``uuid`` is the canonical hyphenated hex string;
* an optional value is ``null`` when absent; lists are JSON arrays and nested
  objects JSON objects, their members encoded by their declared types.

Reading accepts what writing produces, plus the plain forms a person would
type (an integer for ``uint64`` beyond 2**53, a UUID in any form
``uuid.UUID`` accepts).
"""

from __future__ import annotations

import base64
import binascii
import json
import math
import uuid
from typing import Any, Callable, Dict, List, Optional, Union, cast

__all__ = ["TypeNode", "RowCodec", "CodecError"]

SAFE_INTEGER = 2**53
INTEGER_TYPES = ("int64", "uint64", "timestamp")
INTEGER_RANGES = {
    "int64": (-(2**63), 2**63 - 1),
    "timestamp": (-(2**63), 2**63 - 1),
    "uint64": (0, 2**64 - 1),
}
FLOAT_WORDS = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}

JsonValue = Union[None, bool, int, float, str, List[Any], Dict[str, Any]]


class CodecError(ValueError):
    """A JSON value that does not fit the declared type of its field."""


class TypeNode:
    """One declared type: a primitive name, or optional/list/object/enum."""

    __slots__ = ("kind", "inner", "members")

    def __init__(
        self,
        kind: str,
        inner: Optional["TypeNode"] = None,
        members: Optional[Dict[str, "TypeNode"]] = None,
    ) -> None:
        self.kind = kind
        self.inner = inner
        self.members = members

    @staticmethod
    def from_json(spec: Any) -> "TypeNode":
        """The node of a ``type`` as ``fields_json`` writes it."""
        if isinstance(spec, str):
            return TypeNode(spec)
        if isinstance(spec, dict) and len(spec) == 1:
            ((key, value),) = spec.items()
            if key in ("optional", "list"):
                return TypeNode(key, inner=TypeNode.from_json(value))
            if key == "enum":
                return TypeNode("enum")
            if key == "object":
                return TypeNode.object_of(value)
        raise CodecError(f"unsupported type in schema: {json.dumps(spec)}")

    @staticmethod
    def object_of(fields: List[Dict[str, Any]]) -> "TypeNode":
        """An object node from a list of fields; a path of several segments
        declares members of nested objects."""
        root = TypeNode("object", members={})
        for field in fields:
            path = field["path"]
            node = root
            for segment in path[:-1]:
                assert node.members is not None
                child = node.members.get(segment)
                if child is None or child.kind != "object":
                    child = TypeNode("object", members={})
                    node.members[segment] = child
                node = child
            assert node.members is not None
            declared = TypeNode.from_json(field["type"])
            existing = node.members.get(path[-1])
            if existing is not None and existing.kind == "object" and declared.kind == "object":
                assert existing.members is not None and declared.members is not None
                existing.members.update(declared.members)
            else:
                node.members[path[-1]] = declared
        return root


def _integer_out(value: Any) -> JsonValue:
    if isinstance(value, int) and not isinstance(value, bool) and abs(value) > SAFE_INTEGER:
        return str(value)
    return cast(JsonValue, value)


def _integer_in(kind: str, value: Any) -> int:
    if isinstance(value, bool):
        raise CodecError(f"expected an integer for {kind}, got a boolean")
    if isinstance(value, int):
        number = value
    elif isinstance(value, str):
        try:
            number = int(value, 10)
        except ValueError:
            raise CodecError(f"expected an integer for {kind}, got {json.dumps(value)}") from None
    elif isinstance(value, float) and value.is_integer() and abs(value) <= SAFE_INTEGER:
        number = int(value)
    else:
        raise CodecError(f"expected an integer for {kind}, got {json.dumps(value)}")
    low, high = INTEGER_RANGES[kind]
    if not low <= number <= high:
        raise CodecError(f"{number} is out of range for {kind}")
    return number


def _float_out(value: Any) -> JsonValue:
    if isinstance(value, float):
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "Infinity" if value > 0 else "-Infinity"
    return cast(JsonValue, value)


def _float_in(value: Any) -> float:
    if isinstance(value, str) and value in FLOAT_WORDS:
        return FLOAT_WORDS[value]
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    raise CodecError(f"expected a number for float64, got {json.dumps(value)}")


def _bytes_out(value: Any) -> JsonValue:
    return base64.b64encode(bytes(value)).decode("ascii")


def _bytes_in(value: Any) -> bytes:
    if not isinstance(value, str):
        raise CodecError(f"expected a base64 string for bytes, got {json.dumps(value)}")
    try:
        return base64.b64decode(value.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError):
        raise CodecError(f"invalid base64 for bytes: {json.dumps(value)}") from None


def _uuid_in(value: Any) -> uuid.UUID:
    if not isinstance(value, str):
        raise CodecError(f"expected a string for uuid, got {json.dumps(value)}")
    try:
        return uuid.UUID(value)
    except ValueError:
        raise CodecError(f"invalid uuid: {json.dumps(value)}") from None


def _text_in(kind: str, value: Any) -> str:
    if not isinstance(value, str):
        raise CodecError(f"expected a string for {kind}, got {json.dumps(value)}")
    return value


def _bool_in(value: Any) -> bool:
    if not isinstance(value, bool):
        raise CodecError(f"expected true or false for bool, got {json.dumps(value)}")
    return value


Encoder = Callable[[Any], JsonValue]


def _passes_through(kind: str) -> bool:
    return kind in ("bool", "string", "enum")


def compile_encoder(node: Optional[TypeNode]) -> Optional[Encoder]:
    """The function that turns a stored value of `node`'s type into JSON,
    or None when the value is its own JSON form (so rows are only touched
    where they must be)."""
    if node is None:
        return generic_value
    kind = node.kind
    if kind == "optional":
        return compile_encoder(node.inner)
    if kind == "list":
        inner = compile_encoder(node.inner)
        if inner is None:
            return None
        return lambda items: [None if item is None else inner(item) for item in items]
    if kind == "object":
        assert node.members is not None
        members = [(key, compile_encoder(child)) for key, child in node.members.items()]
        special = [(key, enc) for key, enc in members if enc is not None]
        declared = set(node.members)

        def encode_object(value: Dict[str, Any]) -> Dict[str, Any]:
            for key, enc in special:
                item = value.get(key)
                if item is not None:
                    value[key] = enc(item)
            if not declared.issuperset(value):
                # A member the current schema no longer declares.
                for key in value.keys() - declared:
                    value[key] = generic_value(value[key])
            return value

        return encode_object
    if kind in INTEGER_TYPES:
        return _integer_out
    if kind == "float64":
        return _float_out
    if kind == "bytes":
        return _bytes_out
    if kind == "uuid":
        return str
    return None


def encode_value(node: Optional[TypeNode], value: Any) -> JsonValue:
    """A stored value (as the module returns it) as a JSON value."""
    if value is None:
        return None
    encoder = compile_encoder(node)
    return value if encoder is None else encoder(value)


def decode_value(node: Optional[TypeNode], value: Any, where: str) -> Any:
    """A JSON value back as the Python value the module takes for `node`."""
    try:
        if node is None or value is None:
            return value
        kind = node.kind
        if kind == "optional":
            return decode_value(node.inner, value, where)
        if kind == "list":
            if not isinstance(value, list):
                raise CodecError(f"expected a list, got {json.dumps(value)}")
            return [decode_value(node.inner, item, f"{where}[{i}]") for i, item in enumerate(value)]
        if kind == "object":
            if not isinstance(value, dict):
                raise CodecError(f"expected an object, got {json.dumps(value)}")
            assert node.members is not None
            return {
                key: decode_value(node.members.get(key), item, f"{where}.{key}" if where else key)
                for key, item in value.items()
            }
        if kind in INTEGER_TYPES:
            return _integer_in(kind, value)
        if kind == "float64":
            return _float_in(value)
        if kind == "bytes":
            return _bytes_in(value)
        if kind == "uuid":
            return _uuid_in(value)
        if kind in ("string", "enum"):
            return _text_in(kind, value)
        if kind == "bool":
            return _bool_in(value)
        return value
    except CodecError as error:
        if str(error).startswith("field "):
            raise
        raise CodecError(f"field {where}: {error}") from None


def generic_value(value: Any) -> JsonValue:
    """A value of a type only known at run time (SQL columns) as JSON."""
    if isinstance(value, (bytes, bytearray)):
        return _bytes_out(value)
    if isinstance(value, uuid.UUID):
        return str(value)
    if isinstance(value, float):
        return _float_out(value)
    if isinstance(value, int) and not isinstance(value, bool):
        return _integer_out(value)
    if isinstance(value, list):
        return [generic_value(item) for item in value]
    if isinstance(value, dict):
        return {key: generic_value(item) for key, item in value.items()}
    return cast(JsonValue, value)


class RowCodec:
    """Encodes rows of one collection as JSON lines and reads them back."""

    def __init__(self, fields_json: str) -> None:
        self.root = TypeNode.object_of(json.loads(fields_json))
        encoder = compile_encoder(self.root)
        assert encoder is not None
        self._encode_row = encoder
        self._dumps = json.JSONEncoder(
            ensure_ascii=False, allow_nan=False, separators=(",", ":")
        ).encode

    def encode(self, row: Dict[str, Any]) -> str:
        """One row (a dict the module returned; changed in place) as a line
        of JSON without the line end."""
        return self._dumps(self._encode_row(row))

    def decode(self, line: str) -> Dict[str, Any]:
        try:
            value = json.loads(line, parse_constant=_refuse_constant)
        except json.JSONDecodeError as error:
            raise CodecError(f"invalid JSON: {error.msg} at column {error.colno}") from None
        if not isinstance(value, dict):
            raise CodecError("expected a JSON object")
        decoded = decode_value(self.root, value, "")
        assert isinstance(decoded, dict)
        return decoded


def _refuse_constant(name: str) -> Any:
    raise CodecError(f"invalid JSON: bare {name} (write the string {json.dumps(name)})")

