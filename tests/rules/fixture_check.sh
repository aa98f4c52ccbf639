#!/usr/bin/env bash
# The include check run on the small tree in fixture/: it must fail with exactly the findings in
# fixture/findings.txt, one for each kind of include that breaks the floors.
#
# usage: fixture_check.sh <include_check> <fixture dir>
set -uo pipefail
cd "$2" || exit 1
found=$("$1" rooms.txt src)
status=$?
if [ "$status" -ne 1 ]; then
  echo "the include check ended with $status on the fixture instead of failing with 1"
  exit 1
fi
diff -u findings.txt <(echo "$found") || { echo "the include check's findings differ from findings.txt"; exit 1; }
