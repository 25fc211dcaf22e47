#!/usr/bin/env bash
# Installs, checks the format, builds, and runs every test: C++ (plain, under ASan/UBSan and with the
# race detector) and Python.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install.sh"
# The format check comes first, but its failure is reported after the tests have run.
echo "== Format (clang-format)"
format_ok=1
"$root/scripts/format.sh" || format_ok=0
"$root/scripts/build.sh"
jobs="${VESK_JOBS:-$(nproc)}"
echo "== C++ tests"
ctest --test-dir "$root/build/main" -j "$jobs" --output-on-failure
echo "== C++ tests under ASan and UBSan"
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$root/build/sanitize" -j "$jobs" --output-on-failure
if [ "${VESK_SKIP_OBSERVE:-0}" != 1 ]; then
  echo "== Kernel tests with observed shared-memory accesses (race detector)"
  ctest --test-dir "$root/build/observe" -j "$jobs" --output-on-failure
fi
echo "== Python tests"
cd "$root"
PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest -q tests/python
if [ "$format_ok" != 1 ]; then
  echo "== Format check failed: scripts/format.sh --fix rewrites the files it lists" >&2
  exit 1
fi
