"""The collection shared by the kill test and the child process it kills."""
import json

from conftest import fields_json

NAME = "items"
FIELDS = fields_json(("id", "int64"), ("val", "string"), ("email", "string"))
INDEXES = json.dumps([{"name": "by_email", "path": ["email"], "kind": "unique"}])
KEYS = list(range(30))
# Few more emails than keys, so that freed emails are taken again soon.
EMAILS = [f"e{i}@x.org" for i in range(40)]
