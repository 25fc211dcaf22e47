#!/usr/bin/env bash
# Installs everything the build and the tests need: Debian packages and the pinned Python
# packages of requirements.txt. Safe to re-run; on a machine that has everything it only checks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYTHON="${PYTHON:-python3}"

# bison, flex, xutils-dev (makedepend) and zlib build GPGPU-Sim (scripts/test_gpgpusim.sh).
debs=(cmake g++ libboost-context-dev libgtest-dev clang-format bison flex xutils-dev zlib1g-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install: Debian packages ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if ! command -v nvcc >/dev/null 2>&1 && [ -x /usr/local/cuda/bin/nvcc ]; then
  export PATH="/usr/local/cuda/bin:$PATH"
fi
command -v nvcc >/dev/null 2>&1 || { echo "install: nvcc (CUDA 13) not found" >&2; exit 1; }

# pip is slow even when nothing changes; a stamp of the pins skips it when they are satisfied.
stamp="$("$PYTHON" -c 'import sys; print(sys.prefix)')/.vesk_mla_requirements"
if ! cmp -s "$root/requirements.txt" "$stamp" 2>/dev/null || ! "$PYTHON" - "$root/requirements.txt" <<'PY'
import sys
from importlib.metadata import version, PackageNotFoundError
ok = True
for line in open(sys.argv[1]):
    line = line.split("#")[0].strip()
    if not line:
        continue
    name, want = line.split("==")
    try:
        ok &= version(name) == want
    except PackageNotFoundError:
        ok = False
sys.exit(0 if ok else 1)
PY
then
  echo "install: Python packages from requirements.txt"
  "$PYTHON" -m pip install --quiet --disable-pip-version-check --root-user-action=ignore -r "$root/requirements.txt"
  cp "$root/requirements.txt" "$stamp"
fi
