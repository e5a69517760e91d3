#!/usr/bin/env bash
# QuillStore developer entry point. Every command is idempotent and installs
# what it needs first, so it works on a fresh machine.
#
#   scripts/dev.sh example   install, build the module, run the example
#   scripts/dev.sh test      install, build, run every test
#   scripts/dev.sh deps      install the system and Python packages only
#   scripts/dev.sh bench     build and run the benchmarks
#   scripts/dev.sh fuzz [seconds]   run every fuzz target for a while
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
PYTHON="${PYTHON:-python3}"

APT_PACKAGES=(build-essential cmake ninja-build pkg-config
  libre2-dev libabsl-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  libbenchmark-dev clang libclang-rt-14-dev)
PIP_PACKAGES=("scikit-build-core>=0.8" "pytest>=7" "hypothesis>=6" "pydantic>=2")

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

deps() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing system packages: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  local need_pip=0
  "$PYTHON" - <<'PY' || need_pip=1
import importlib.util, sys
mods = ["scikit_build_core", "pytest", "hypothesis", "pydantic"]
sys.exit(0 if all(importlib.util.find_spec(m) for m in mods) else 1)
PY
  if [ "$need_pip" -eq 1 ]; then
    echo "== installing Python packages"
    "$PYTHON" -m pip install -q "${PIP_PACKAGES[@]}"
  fi
}

# Builds and installs the Python module from this checkout.
build_module() {
  echo "== building the quillstore module"
  "$PYTHON" -m pip install -q --no-build-isolation .
}

# Builds the engine, its C++ tests and the Python module under
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs the C++ tests
# (the Python tests run against this module later, in py_tests_sanitized).
cpp_tests() {
  echo "== building the engine tests (ASan + UBSan)"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQS_SANITIZE=ON \
    -DQS_BUILD_TESTS=ON -DQS_BUILD_PYTHON=ON -DQS_WERROR=ON >/dev/null
  cmake --build build/asan -j "$JOBS"
  echo "== running the engine tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$JOBS"
}

py_tests() {
  echo "== running the Python tests"
  "$PYTHON" -m pytest -q tests
}

# The Python tests once more, against the module built beside the engine
# tests in build/asan (AddressSanitizer and UndefinedBehaviorSanitizer, not
# installed), so the engine is compiled under the sanitizers once. The
# interpreter itself is not instrumented, so the ASan runtime is preloaded;
# leaks are not reported, since the interpreter keeps memory until exit by
# design. Child processes the tests start inherit the preload. The kill test
# runs 20 of its rounds here (each child is instrumented too); the test that
# caps a child's address space (RLIMIT_AS) to make allocations fail is left
# out, since ASan reserves far more address space than any cap.
py_tests_sanitized() {
  local runtime
  runtime="$(gcc -print-file-name=libasan.so)"
  echo "== running the Python tests under ASan + UBSan"
  QS_KILL_ROUNDS=20 LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONPATH="$ROOT/build/asan/binding" \
    "$PYTHON" -m pytest -q -p no:cacheprovider tests \
    --deselect tests/test_database.py::test_failure_under_the_engine_lock_poisons_it
}

example() {
  deps
  build_module
  "$PYTHON" examples/quickstart.py "${1:-}"
}

test_all() {
  deps
  cpp_tests
  build_module
  py_tests
  py_tests_sanitized
  if [ -x fuzz/run_all.sh ]; then fuzz/run_all.sh ci; fi
}

bench() {
  deps
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_BUILD_BENCH=ON \
    -DQS_BUILD_TESTS=OFF >/dev/null
  cmake --build build/bench -j "$JOBS"
  build_module
  for b in build/bench/bench/*_bench; do echo "== $b"; "$b"; done
  for b in bench/*.py; do [ -f "$b" ] && { echo "== $b"; "$PYTHON" "$b"; }; done
}

case "${1:-}" in
  deps) deps ;;
  example) shift; example "$@" ;;
  test) test_all ;;
  bench) bench ;;
  fuzz) shift; deps; fuzz/run_all.sh long "${1:-600}" ;;
  *) echo "usage: $0 {example|test|deps|bench|fuzz [seconds]}" >&2; exit 2 ;;
esac
