#!/bin/sh
# A machine set up only to run the server has no GoogleTest: configuring
# with the tests on (the default) must still succeed, leave the tests out
# with one line saying so, and keep every program's target.
# Usage: no_gtest_test.sh CMAKE SOURCE_DIR
set -eu
cmake=$1
source=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tcp9001-nogtest-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
if ! "$cmake" -S "$source" -B "$scratch" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DTCP9001_BENCH=OFF >"$scratch/log" 2>&1; then
  cat "$scratch/log"
  echo "FAIL: the configure without GoogleTest failed"
  exit 1
fi
status=0
grep -qxF -- "-- GoogleTest not found: the tests are not built (bash scripts/test installs it)" \
  "$scratch/log" || { echo "FAIL: no line saying the tests are left out"; status=1; }
[ ! -e "$scratch/tests" ] || { echo "FAIL: the tests were configured"; status=1; }
"$cmake" --build "$scratch" --target help >"$scratch/targets"
for target in tcp9001 tcp9001-lab ifcctl; do
  grep -q "^\.\.\. $target\$" "$scratch/targets" || { echo "FAIL: no target $target"; status=1; }
done
exit $status
