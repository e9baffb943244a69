#!/bin/sh
# The lint fails on a planted case of each rule it checks and passes a clean
# file: every line marked "planted" in planted.cpp gets its own diagnostic.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
TIDY=${CLANG_TIDY:-clang-tidy-16}
status=0
if ! out=$("$TIDY" --quiet "$HERE/clean.cpp" -- -std=c++2b 2>&1); then
  echo "the lint refused a clean file:"
  echo "$out"
  status=1
fi
if out=$("$TIDY" --quiet "$HERE/planted.cpp" -- -std=c++2b 2>&1); then
  echo "the lint passed the planted file"
  status=1
fi
planted=$(grep -n "// planted:" "$HERE/planted.cpp")
while IFS=: read -r line rest; do
  if ! printf '%s\n' "$out" | grep -q "planted.cpp:$line:.*readability-identifier-naming"; then
    echo "no diagnostic for the planted ${rest#*planted: } (line $line)"
    status=1
  fi
done <<PLANTED
$planted
PLANTED
[ $status -eq 0 ] || printf '%s\n' "$out"
exit $status
