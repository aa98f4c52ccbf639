#!/usr/bin/env bash
# Fails when a C++ file of src/, tests/, bench/ or tools/ is not as clang-format (with the root's
# .clang-format) writes it, and names each such file.
#
# usage: format_check.sh <clang-format> <source root>
set -euo pipefail
clang_format=$1
cd "$2"

mapfile -d '' files < <(find src tests bench tools -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
# One run for every file; each drift is a diagnostic that starts with the file's path.
report=$("$clang_format" --dry-run --Werror "${files[@]}" 2>&1) && exit 0
drifting=$(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
if [ -z "$drifting" ]; then
  echo "$report"
  exit 1
fi
echo "These files are not formatted as .clang-format says ($clang_format -i <file> formats one):"
sed 's/^/  /' <<<"$drifting"
exit 1
