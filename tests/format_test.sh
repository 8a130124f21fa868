#!/usr/bin/env bash
# Every C++ file of the tree is as .clang-format lays it out: lists the files clang-format would
# change, with the first difference of each, and fails when there is one.
# Usage: format_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
clang_format=$(command -v clang-format) || {
  echo "clang-format not found: install Debian's clang-format (scripts/setup does)" >&2
  exit 1
}
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
[ ${#files[@]} -gt 0 ] || { echo "no C++ files found under $1" >&2; exit 1; }
if ! "$clang_format" --dry-run --Werror "${files[@]}"; then
  echo "Not formatted: run clang-format -i on the files named above." >&2
  exit 1
fi
echo "${#files[@]} files formatted as .clang-format says"
