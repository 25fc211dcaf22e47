#!/usr/bin/env bash
# Configures and builds everything, incrementally: build/ (GPU module, simulated module, C++
# tests) and build/sanitize (the C++ tests under ASan and UBSan).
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
cmake --build "$root/build/main" -j "$jobs"
if [ "${VESK_SKIP_SANITIZE:-0}" != 1 ]; then
  configure "$root/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=ON
  cmake --build "$root/build/sanitize" -j "$jobs"
fi
