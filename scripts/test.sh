#!/usr/bin/env bash
# Installs, builds, and runs every test: C++ (plain and under ASan/UBSan) and Python.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install.sh"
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
