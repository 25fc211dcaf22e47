#!/usr/bin/env bash
# Configures and builds everything, incrementally: build/ (GPU module, simulated module, C++
# tests), build/sanitize (the C++ tests under ASan and UBSan) and build/observe (the kernel tests
# with observed shared-memory accesses: race detector, bank conflicts; skip with VESK_SKIP_OBSERVE=1).
# VESK_TARGETS="a b" builds only these targets of build/main (scripts/run.sh: the modules).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export PATH="/usr/local/cuda/bin:$PATH"
jobs="${VESK_JOBS:-$(nproc)}"
configure() {  # dir, extra cmake args...
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DPython3_EXECUTABLE="$(command -v python3)" "$@" >/dev/null
  fi
}
configure "$root/build/main" -DCMAKE_BUILD_TYPE=Release
targets=()
[ -n "${VESK_TARGETS:-}" ] && targets=(--target $VESK_TARGETS)
cmake --build "$root/build/main" -j "$jobs" "${targets[@]}"
if [ "${VESK_SKIP_SANITIZE:-0}" != 1 ]; then
  configure "$root/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=ON
  cmake --build "$root/build/sanitize" -j "$jobs"
fi
if [ "${VESK_SKIP_OBSERVE:-0}" != 1 ]; then
  configure "$root/build/observe" -DCMAKE_BUILD_TYPE=Release -DVESK_OBSERVE=ON
  cmake --build "$root/build/observe" -j "$jobs"
fi
