#!/usr/bin/env bash
# Installs, checks the format, builds, and runs every test: C++ (plain, under ASan/UBSan and with the
# race detector) and Python; builds the docs.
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
# One worker process per job (at most 4: each holds its own torch), each taking whole test modules,
# so that a module's fixtures (the kernel report, the SASS listings) are made once.
py_workers=$(( jobs < 4 ? jobs : 4 ))
parallel=()
if [ "$py_workers" -gt 1 ] && python3 -c "import xdist" 2>/dev/null; then
  parallel=(-n "$py_workers" --dist loadscope)
fi
PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest -q "${parallel[@]}" tests/python
# The performance page runs the kernel report (about a minute on one core) unless build/docs holds
# the report of these same modules and sources.
echo "== Docs (MkDocs, warnings as errors)"
python3 -m mkdocs build --strict --quiet -f "$root/mkdocs.yml"
if [ "$format_ok" != 1 ]; then
  echo "== Format check failed: scripts/format.sh --fix rewrites the files it lists" >&2
  exit 1
fi
