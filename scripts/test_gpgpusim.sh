#!/usr/bin/env bash
# Runs the GPU build's own code under GPGPU-Sim: builds GPGPU-Sim from its source tarballs with the
# patches of tools/gpgpusim (into build/gpgpusim), the nvcc runners and the test program (into
# build/gpgpusim-tests), and runs the tests labelled gpgpusim. Without the tarballs it says so and
# exits 0 (tools/gpgpusim/build.sh; GPGPUSIM_SOURCES names their directory).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export PATH="/usr/local/cuda/bin:$PATH"
jobs="${VESK_JOBS:-$(nproc)}"
"$root/scripts/install.sh"
GPGPUSIM_JOBS="${GPGPUSIM_JOBS:-$jobs}" "$root/tools/gpgpusim/build.sh"
if [ ! -f "$root/build/gpgpusim/lib/libcudart.so" ]; then
  echo "== GPGPU-Sim tests skipped: GPGPU-Sim was not built"
  exit 0
fi
dir="$root/build/gpgpusim-tests"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DPython3_EXECUTABLE="$(command -v python3)" \
    -DCMAKE_BUILD_TYPE=Release -DVESK_GPGPUSIM=ON >/dev/null
fi
cmake --build "$dir" -j "$jobs" --target vesk_gpgpusim_tests
echo "== The GPU build's PTX under GPGPU-Sim"
ctest --test-dir "$dir" -L gpgpusim -j "$jobs" --output-on-failure
