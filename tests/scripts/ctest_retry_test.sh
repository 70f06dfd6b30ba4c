#!/usr/bin/env bash
# scripts/ctest-retry on a throwaway project: a flaky test of the real window passes on its retry
# and is named; a flaky unit test is never retried and fails the run.
set -euo pipefail
retry="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
# Each flaky test fails on its first run and passes on its second (a marker file remembers).
cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(retry NONE)
enable_testing()
foreach(name IN ITEMS e2e.flaky unit_flaky)
  add_test(NAME ${name} COMMAND sh -c "test -e ${CMAKE_BINARY_DIR}/${name}.ran || { touch ${CMAKE_BINARY_DIR}/${name}.ran; exit 1; }")
endforeach()
add_test(NAME steady COMMAND true)
add_test(NAME e2e.steady COMMAND true)
set_tests_properties(e2e.flaky e2e.steady PROPERTIES LABELS e2e)
CMAKE
cmake -S "$work/src" -B "$work/build" >/dev/null

fail() { echo "FAIL: $*"; exit 1; }

# Only the window's flaky test fails: one retry, the run passes, the test is named.
: >"$work/retried"
"$retry" "$work/build" "$work/retried" --test-dir "$work/build" -E unit_flaky >"$work/out1" 2>&1 ||
    { cat "$work/out1"; fail "a window test that passed on its retry failed the run"; }
[ "$(cat "$work/retried")" = "e2e.flaky" ] || fail "retried names: $(cat "$work/retried")"
[ "$(grep -c 'e2e\.flaky .*Passed' "$work/out1")" = 1 ] || { cat "$work/out1"; fail "e2e.flaky did not pass once on its retry"; }
grep -q 'steady .*Passed' "$work/out1" || fail "the steady tests did not run"

# A flaky unit test fails the run and is not run again; nothing is named as retried.
rm -f "$work"/build/*.ran
: >"$work/retried"
if "$retry" "$work/build" "$work/retried" --test-dir "$work/build" >"$work/out2" 2>&1; then
    cat "$work/out2"
    fail "a unit test that failed once passed the run"
fi
[ "$(grep -c 'Start .*: unit_flaky$' "$work/out2")" = 1 ] || { cat "$work/out2"; fail "unit_flaky ran more than once"; }
grep -q 'Failed (not retried): unit_flaky' "$work/out2" || { cat "$work/out2"; fail "the failed unit test is not named"; }
[ ! -s "$work/retried" ] || fail "a retry was recorded: $(cat "$work/retried")"

# A window test that fails on its retry too fails the run and is named as retried.
cat >>"$work/src/CMakeLists.txt" <<'CMAKE'
add_test(NAME e2e.broken COMMAND false)
set_tests_properties(e2e.broken PROPERTIES LABELS e2e)
CMAKE
cmake -S "$work/src" -B "$work/build" >/dev/null
: >"$work/retried"
if "$retry" "$work/build" "$work/retried" --test-dir "$work/build" -E unit_flaky >"$work/out3" 2>&1; then
    cat "$work/out3"
    fail "a window test that failed twice passed the run"
fi
[ "$(cat "$work/retried")" = "e2e.broken" ] || fail "retried names: $(cat "$work/retried")"
echo "ok"
