#!/usr/bin/env bash
# SASS report of the built GPU module: a summary of the model on today's machine and the
# pessimistic one (control-code replay of a key tile, bounds, per-call figures, targets), and
# with --detail resources, key-tile loops of each warpgroup with source lines, MMA chain check
# and critical paths. Arguments go to the tool in tools/kernel_report
# (a .so or .cubin path, --json, --check, --detail, --top N).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYTHONPATH="$root/tools${PYTHONPATH:+:$PYTHONPATH}" exec python3 -m kernel_report "$@"
