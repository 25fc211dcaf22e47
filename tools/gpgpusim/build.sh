#!/usr/bin/env bash
# Builds GPGPU-Sim from its unmodified source tarballs plus the patch series beside this script,
# into <project>/build/gpgpusim:
#   src/      the unpacked tree with the patches applied (rebuilt when the patches change)
#   lib/      libcudart.so (and its version links) of the functional simulator
#   run/      gpgpusim.config and the interconnect file for functional runs of compute_90a PTX
#   cuda/     the toolkit's tools with a cuobjdump, for GPGPU-Sim's CUDA_INSTALL_PATH at run time
# GPGPUSIM_SOURCES names the directory holding the tarballs (default /work/shared/gpgpu-sim, or
# ../shared/gpgpu-sim beside the checkout). Without the tarballs this prints why and exits 0:
# the flavour is skipped, not failed. Needs bison, flex, makedepend (xutils-dev), zlib and nvcc.
# GPGPUSIM_JOBS sets make's job count (default 4).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$root/tools/gpgpusim"
out="${GPGPUSIM_BUILD_DIR:-$root/build/gpgpusim}"
jobs="${GPGPUSIM_JOBS:-4}"

sources="${GPGPUSIM_SOURCES:-}"
if [[ -z "$sources" ]]; then
  for d in /work/shared/gpgpu-sim "$root/../shared/gpgpu-sim"; do
    if [[ -d "$d" ]]; then sources="$d"; break; fi
  done
fi
dist=$(ls "${sources:-/nonexistent}"/gpgpu-sim_distribution-*.tar.xz 2>/dev/null | head -1 || true)
cfgs=$(ls "${sources:-/nonexistent}"/gpgpu-sim-h100-test-configs-*.tar.xz 2>/dev/null | head -1 || true)
if [[ -z "$dist" || -z "$cfgs" ]]; then
  echo "gpgpusim: no GPGPU-Sim tarballs in '${sources:-<none>}' (set GPGPUSIM_SOURCES): skipped"
  exit 0
fi
for tool in bison flex makedepend nvcc; do
  if ! command -v "$tool" >/dev/null; then
    echo "gpgpusim: '$tool' is missing (apt-get install bison flex xutils-dev; CUDA toolkit)" >&2
    exit 1
  fi
done

# The stamp names the tarballs and the patches: any change rebuilds the tree from scratch.
stamp_text="$(sha256sum "$dist" "$cfgs" "$here"/patches/*.patch | sha256sum | cut -c1-16)"
mkdir -p "$out"
if [[ ! -f "$out/src/.vesk-stamp" || "$(cat "$out/src/.vesk-stamp")" != "$stamp_text" ]]; then
  echo "gpgpusim: unpacking $(basename "$dist") and applying $(ls "$here"/patches/*.patch | wc -l) patches"
  rm -rf "$out/src" "$out/lib"
  mkdir -p "$out/src"
  tar xf "$dist" -C "$out/src" --strip-components=1
  tar xf "$cfgs" -C "$out/src" --strip-components=1
  for p in "$here"/patches/*.patch; do
    patch -s -p1 -d "$out/src" < "$p"
  done
  echo "$stamp_text" > "$out/src/.vesk-stamp.pending"
fi

cuda="${CUDA_INSTALL_PATH:-$(dirname "$(dirname "$(command -v nvcc)")")}"
(
  cd "$out/src"
  export CUDA_INSTALL_PATH="$cuda"
  # setup_environment and the makefiles read git state for a build string; the tree is no
  # repository (and must not read the project's).
  export GIT_DIR=/nonexistent
  set +eu
  source setup_environment >/dev/null 2>&1
  set -eu
  make -j"$jobs" > "$out/make.log" 2>&1 || { tail -40 "$out/make.log" >&2; exit 1; }
  lib=$(ls -d "$out"/src/lib/*/cuda-*/release)
  mkdir -p "$out/lib"
  cp -a "$lib"/libcudart.so* "$out/lib/"
)
[[ -f "$out/src/.vesk-stamp.pending" ]] && mv "$out/src/.vesk-stamp.pending" "$out/src/.vesk-stamp"

# GPGPU-Sim calls $CUDA_INSTALL_PATH/bin/cuobjdump and ptxas at run time: a toolkit view with the
# toolkit's tools and a cuobjdump (the CUDA wheel's where the toolkit has none).
cuobjdump="$(command -v cuobjdump || true)"
[[ -z "$cuobjdump" && -x "$cuda/bin/cuobjdump" ]] && cuobjdump="$cuda/bin/cuobjdump"
if [[ -z "$cuobjdump" ]]; then
  cuobjdump="$(python3 -c 'import nvidia, os, sys
for p in nvidia.__path__:
    for d in ("cu13", "cuda_cuobjdump", "cu12"):
        f = os.path.join(p, d, "bin", "cuobjdump")
        if os.path.exists(f): print(f); sys.exit()' 2>/dev/null || true)"
fi
if [[ -z "$cuobjdump" ]]; then
  echo "gpgpusim: no cuobjdump (scripts/install.sh brings the CUDA wheel's)" >&2
  exit 1
fi
rm -rf "$out/cuda"
mkdir -p "$out/cuda/bin"
for f in "$cuda"/bin/*; do ln -s "$f" "$out/cuda/bin/"; done
ln -sf "$cuobjdump" "$out/cuda/bin/cuobjdump"
for d in include lib64 nvvm; do [[ -e "$cuda/$d" ]] && ln -s "$cuda/$d" "$out/cuda/$d"; done

# Functional runs: the H100 configuration with functional simulation only (no timing model).
mkdir -p "$out/run"
cp "$out/src/configs/tested-cfgs/SM90_H100/config_hopper_islip.icnt" "$out/run/"
{
  cat "$out/src/configs/tested-cfgs/SM90_H100/gpgpusim.config"
  echo "-gpgpu_ptx_sim_mode 1"
} > "$out/run/gpgpusim.config"
echo "gpgpusim: built $out/lib/libcudart.so"
