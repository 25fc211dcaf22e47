#!/usr/bin/env bash
# Installs and builds what the main job needs, then runs one realistic decode step
# (python -m vesk_mla): on the GPU where a Hopper GPU is present, else on the simulated device.
# Arguments go to the main job (--help).
#
# The build is the simulated module, and the GPU module only where a Hopper GPU can run it; the C++
# tests and the sanitizer and race-detector flavours are left to scripts/build.sh and
# scripts/test.sh. Installer and compiler output goes to build/run.log; the terminal shows one line
# per stage (with ninja's [done/total] updating on a terminal), and on a failure the log's path and
# the error.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
log="$root/build/run.log"
mkdir -p "$root/build"
: >"$log"

# Copies its input to the log; on a terminal shows the latest [n/m] line of ninja after `label`.
progress() {  # label
  local line width
  width="$(tput cols 2>/dev/null || echo 80)"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [ -t 1 ] && [[ "$line" == \[*/*\]* ]]; then
      line="$1 $line"
      printf '\r\033[K%s' "${line:0:width-1}"
    fi
  done
  [ -t 1 ] && printf '\r\033[K'
  return 0
}

# Runs one stage with its output in the log; on failure prints the error and exits.
stage() {  # label, command...
  local label="$1" start=$SECONDS
  shift
  echo "run.sh: $label ..."
  echo "== $label: $*" >>"$log"
  if ! "$@" 2>&1 | progress "$label"; then
    echo "run.sh: $label failed; full output in $log, the error:" >&2
    # Ninja prints a failed command's output after its "FAILED:" line; other jobs may finish after it.
    if grep -q '^FAILED: ' "$log"; then
      sed -n '/^FAILED: /,$p' "$log" | head -n 40 >&2
    else
      tail -n 20 "$log" >&2
    fi
    exit 1
  fi
  echo "run.sh: $label: done in $((SECONDS - start)) s"
}

stage "installing the dependencies" "$root/scripts/install.sh"
# The GPU module where the main job would run on the GPU: the test of vesk_mla.hopper_available(),
# made before the module exists.
modules="the simulated module" targets=_vesk_mla_rolkadenupfix_sim
if python3 -c 'import sys, torch; sys.exit(not (torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)))' 2>/dev/null; then
  modules="the simulated and GPU modules" targets="$targets _vesk_mla_rolkadenupfix"
fi
stage "building $modules" env VESK_TARGETS="$targets" VESK_SKIP_SANITIZE=1 VESK_SKIP_OBSERVE=1 "$root/scripts/build.sh"
cd "$root"
PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}" exec python3 -m vesk_mla "$@"
