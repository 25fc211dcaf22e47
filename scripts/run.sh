#!/usr/bin/env bash
# Installs and builds, then runs one realistic decode step (python -m vesk_mla): on the GPU where a
# Hopper GPU is present, else on the simulated device. Arguments go to the main job (--help).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install.sh"
VESK_SKIP_SANITIZE=1 "$root/scripts/build.sh"
cd "$root"
PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}" exec python3 -m vesk_mla "$@"
