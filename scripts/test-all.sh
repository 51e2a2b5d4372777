#!/usr/bin/env bash
# Installs dependencies, then:
#   build/release   gcc, optimised, warnings as errors, configured exactly as
#                   the README's own build: the programs that ship, the
#                   test-only programs, and the one test binary of the code
#                   that hashes by hand (the repository's crypto vectors,
#                   tamper table and crash loops), run against the shipped
#                   objects; no test setting;
#   build/sanitize  clang-14 with AddressSanitizer + UndefinedBehaviorSanitizer,
#                   warnings as errors: every test, and the libFuzzer targets
#                   linked in the same tree, each run briefly from its seed
#                   corpus;
#   desktop/ui      the page's build, unit and browser tests.
# Each other test is compiled and run once, in the tree that catches the
# most: the test sources are most of the build, and a second compile of them
# by gcc would cost half the run's time on a 2-core machine for little more
# than a second compiler's warnings.
# Prints each stage's wall time and the total at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
fuzz_seconds=${VYR_FUZZ_SECONDS:-15}

stage_names=()
stage_times=()
stage_cpu=()
minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
# Processor time (user + system, whole seconds) of the finished children so
# far: with the wall time it shows how a stage would fare on fewer cores.
# (`times` runs in this shell: in a subshell it would see no children.)
times_file=$(mktemp)
trap 'rm -f "$times_file" "$times_file.sum"' EXIT
cpu_seconds() {
  times >"$times_file"
  tail -n 1 "$times_file" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] }
    printf "%d", t
  }' >"$times_file.sum"
  cpu_now=$(cat "$times_file.sum")
}
stage() {
  local name=$1
  shift
  echo "== $name"
  local start=$SECONDS cpu_start cpu_end
  cpu_seconds
  cpu_start=$cpu_now
  "$@"
  cpu_seconds
  cpu_end=$cpu_now
  local took=$((SECONDS - start)) cpu=$((cpu_end - cpu_start))
  stage_names+=("$name")
  stage_times+=("$took")
  stage_cpu+=("$cpu")
  echo "-- $name took $(minutes "$took") (processor time $(minutes "$cpu"))"
}

# Optimised as shipped, without debug information: it was a third of this
# tree's compile time. The README's own build is this same command line
# (scripts/check-release-tree.sh holds it to that).
release_configure=(cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_WERROR=ON
  -DBUILD_TESTING=OFF -DVYR_RELEASE_TESTS=ON -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG")
release_build() {
  "${release_configure[@]}"
  cmake --build build/release -j "$jobs"
}
# Which form of the pair hashing each run of a test used, or why it could
# not run, as the tests printed them.
pair_forms() {
  echo "-- pair hashing forms in $1:"
  grep -h '^pair hashing form ' "$1/Testing/Temporary/LastTest.log" | sort | uniq -c
}
# The README's build carries no test setting and no development fallback;
# its tests run against the shipped objects.
release_tests() {
  bash scripts/check-release-tree.sh "${release_configure[@]}"
  ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600
  pair_forms build/release
}

# -O1 keeps the sanitizer tests and the fuzz targets quick; line tables are
# all the sanitizers' reports need (the test sources themselves are built
# at -O0, see vyr_test).
sanitize_build() {
  cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVYR_FUZZ=ON -DVYR_WERROR=ON -DVYR_TEST_SETTINGS=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only"
  cmake --build build/sanitize -j "$jobs"
}
sanitize_tests() {
  (cd build/sanitize &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --output-on-failure -j "$jobs" --timeout 600)
  pair_forms build/sanitize
}

# One fuzz target from a copy of its seed corpus; its whole output goes to
# $work/<name>.log and its exit status to $work/<name>.status.
fuzz_one() {
  local fuzzer=$1 work=$2
  local name
  name=$(basename "$fuzzer")
  local corpus="$work/$name.corpus"
  mkdir -p "$corpus"
  local seeds
  for seeds in "$root"/fuzz/*/corpus/"${name#fuzz_}"; do
    [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  done
  local status=0
  (cd "$work" && "$root/$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" >"$work/$name.log" 2>&1) || status=$?
  echo "$status" >"$work/$name.status"
}

# As many targets at once as there are cores; the reports are printed in
# order afterwards, a failing target's whole report, a passing one's summary.
fuzz_runs() {
  local work
  work=$(mktemp -d)
  local fuzzers=(build/sanitize/bin/fuzz_*)
  [ -e "${fuzzers[0]}" ] || { echo "no fuzz targets were built" >&2; return 1; }
  local fuzzer
  for fuzzer in "${fuzzers[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$fuzzer" "$work" &
  done
  wait
  local failed=0 name status
  for fuzzer in "${fuzzers[@]}"; do
    name=$(basename "$fuzzer")
    status=$(cat "$work/$name.status" 2>/dev/null || echo missing)
    if [ "$status" = 0 ]; then
      echo "-- $name for ${fuzz_seconds}s: $(grep -m1 '^Done ' "$work/$name.log" || echo done)"
    else
      echo "-- $name FAILED (status $status); its whole report:"
      cat "$work/$name.log"
      failed=1
    fi
  done
  rm -rf "$work"
  return "$failed"
}

stage "install dependencies" bash scripts/install-deps.sh
stage "release build" release_build
stage "release tree checks and tests" release_tests
stage "sanitizer and fuzz build" sanitize_build
stage "sanitizer tests" sanitize_tests
stage "page build and tests" bash scripts/test-page.sh
stage "fuzz runs" fuzz_runs

total=0
total_cpu=0
echo "== stage times (wall, processor) on $jobs cores"
for i in "${!stage_names[@]}"; do
  printf '%-26s %8s %8s\n' "${stage_names[$i]}" "$(minutes "${stage_times[$i]}")" \
    "$(minutes "${stage_cpu[$i]}")"
  total=$((total + stage_times[i]))
  total_cpu=$((total_cpu + stage_cpu[i]))
done
printf '%-26s %8s %8s\n' "total" "$(minutes "$total")" "$(minutes "$total_cpu")"
echo "== all checks passed"
