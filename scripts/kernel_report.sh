#!/usr/bin/env bash
# SASS report of the built GPU module: resources, key-tile loops of each warpgroup with source
# lines, MMA chain check and the model (control-code replay of a key tile, bounds, per-call
# figures). Arguments go to kernel_report.py
# (a .so or .cubin path, --json, --check, --top N).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec python3 "$root/python/vesk_mla/kernel_report.py" "$@"
