#!/usr/bin/env bash
# Type checks of the importable quillstore package (the installed one, or the
# one PYTHONPATH points at):
#   1. stubtest compares the stubs beside the module with the module itself,
#      its submodules `models` and `dbapi` included;
#   2. mypy --strict checks the examples against those stubs.
# Exits non-zero on any finding.
#
#   scripts/check_types.sh [python]        (default: python3)
#   PYTHONPATH=build/<dir>/binding scripts/check_types.sh
set -euo pipefail

python="${1:-python3}"
root="$(cd "$(dirname "$0")/.." && pwd)"
mypy_version="2.4.1"

if ! "$python" -c 'import mypy.stubtest' 2>/dev/null; then
  echo "installing mypy $mypy_version into $("$python" -c 'import sys; print(sys.prefix)')"
  "$python" -m pip install --quiet --disable-pip-version-check "mypy==$mypy_version"
fi

package_dir="$("$python" -c 'import os, quillstore; print(os.path.dirname(quillstore.__file__))')"
echo "checking the stubs of $package_dir"

config="$(mktemp)"
tree="$(mktemp -d)"
trap 'rm -rf "$config" "$tree"' EXIT
printf '%s\n' '[mypy]' > "$config"

# `models` and `dbapi` are attributes of the package, not entries of
# sys.modules, so stubtest could not import them by name and would only
# report them missing. Entering the same module objects under their package
# names first lets it compare each of them with its stub like the package.
"$python" - "$config" "$root/scripts/stubtest_allowlist.txt" <<'EOF'
import sys

import quillstore

for name in ("models", "dbapi"):
    sys.modules[f"quillstore.{name}"] = getattr(quillstore, name)

from mypy import stubtest

config, allowlist = sys.argv[1:]
sys.argv = ["stubtest", "--mypy-config-file", config, "--allowlist", allowlist, "quillstore"]
sys.exit(stubtest.main())
EOF

# The command-line tool is plain Python with its own annotations: a copy of
# the package's Python files and stubs (without the shared object, so the
# stubs stand for it) is checked strictly as the package quillstore.
echo "mypy --strict on the package's Python modules"
mkdir "$tree/quillstore"
cp "$package_dir"/*.py "$package_dir"/*.pyi "$package_dir"/py.typed "$tree/quillstore/"
(cd "$tree" && "$python" -m mypy --strict --no-incremental -p quillstore)

echo "mypy --strict on the examples"
"$python" -m mypy --strict --no-incremental "$root"/examples/*.py
