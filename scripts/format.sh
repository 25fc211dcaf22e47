#!/usr/bin/env bash
# Formats the tracked C++ and CUDA sources with clang-format and the tree's .clang-format.
#   scripts/format.sh          check: lists the files that differ from their formatted text and
#                              fails if there are any (the test command runs this)
#   scripts/format.sh --fix    rewrites those files in place
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mode=check
case "${1:-}" in
  "") ;;
  --fix) mode=fix ;;
  *) echo "usage: scripts/format.sh [--fix]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || { echo "format: clang-format not found (scripts/install.sh installs it)" >&2; exit 1; }
mapfile -t files < <(git ls-files -- '*.h' '*.hpp' '*.cuh' '*.cpp' '*.cc' '*.cu')
[ ${#files[@]} -gt 0 ] || { echo "format: no tracked C++ or CUDA files" >&2; exit 1; }
if [ "$mode" = fix ]; then
  clang-format -i --style=file -- "${files[@]}"
  exit 0
fi
bad=()
formatted="$(mktemp)"
trap 'rm -f "$formatted"' EXIT
for f in "${files[@]}"; do
  # A clang-format error (bad style file, unreadable source) stops the check rather than being
  # taken for a difference.
  clang-format --style=file -- "$f" >"$formatted" || { echo "format: clang-format failed on $f" >&2; exit 1; }
  cmp -s "$formatted" "$f" || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf 'format: %s is not formatted\n' "${bad[@]}" >&2
  echo "format: ${#bad[@]} of ${#files[@]} files differ; scripts/format.sh --fix rewrites them" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted"
