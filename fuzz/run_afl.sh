#!/bin/bash
# Builds the parsers' fuzz target with g++ under ASan and UBSan for AFL++ and fuzzes it (one
# process, persistent mode through AFL++'s libAFLDriver.a), seeded with the real-server fixture
# lines of the parser tests. Findings land in build-fuzz/findings/default/crashes.
#   fuzz/run_afl.sh [seconds] [extra afl-fuzz options]     (default 3600; needs Debian's afl++)
#
# Coverage comes from GCC's own -fsanitize-coverage=trace-pc (fed into AFL++'s map by
# fuzz/afl_trace_pc.c) and -fsanitize-coverage=trace-cmp (AFL++'s CmpLog hooks), not from
# afl-g++-fast: Debian 12's afl-gcc-pass.so was built against an older GCC 12.2.0 package and
# refuses the installed one ("GCC and plugin have incompatible versions"), and rebuilding it from
# Debian's afl++ source package fails at the download: the mirror serves its .dsc but answers 404
# for aflplusplus_4.04c.orig.tar.gz and aflplusplus_4.04c-4.debian.tar.xz.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-3600}"
shift || true
build=build-fuzz
afl=/usr/lib/afl
bash scripts/deps.sh afl++

san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cov="-fsanitize-coverage=trace-pc,trace-cmp"
mkdir -p "$build"
# The shim and AFL++'s runtime stay uninstrumented; every program of this build links them.
gcc -O2 -fPIC -c fuzz/afl_trace_pc.c -o "$build/afl_trace_pc.o"
rt="$PWD/$build/afl_trace_pc.o $afl/afl-compiler-rt.o"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF "-DTARN_FUZZ_DRIVER=$afl/libAFLDriver.a" \
  -DCMAKE_CXX_FLAGS="$san $cov" -DCMAKE_C_FLAGS="$san $cov" -DCMAKE_EXE_LINKER_FLAGS="$san $rt" \
  >/dev/null
# The build runs at the priority of other builds: at nice 19 on a machine loaded with builds it
# starved for a quarter of an hour; the fuzzing itself runs at nice 19.
nice -n 10 cmake --build "$build" -j2 --target parsers_fuzz

# Seeds: chunks of four lines of every fixture, each led by the byte that picks the parser (the
# order of the target's Parsers; 18 = the shared readers) for every parser that reads it.
declare -A pick=(
  [mariadb_error.log]="0 16 17" [mysql8_error.log]="0 16 17" [mariadb_slow.log]=1
  [mariadb_general.log]=2 [mariadb_audit.log]=3 [postgresql.log]="4 17" [postgresql.json]="4 14"
  [postgresql.csv]=5 [nginx_access.log]=6 [apache_access.log]=6 [nginx_error.log]=7
  [apache_error.log]=8 [iis_w3c.log]=9 [mongod.log]="10 14" [mongo_audit.json]=11
  [mssql_errorlog.txt]="12 18" [rsyslog_traditional.log]="15 13 18" [rsyslog_rfc3339.log]="15 18"
)
seeds="$build/seeds"
chunks="$build/chunks"
rm -rf "$seeds" "$chunks"
mkdir -p "$seeds" "$chunks"
for f in tests/testdata/applogs/*; do
  name=$(basename "$f")
  [ "$name" = README.md ] && continue
  split -l 4 -a 3 "$f" "$chunks/$name."
  for c in "$chunks/$name".*; do
    for p in ${pick[$name]:-13}; do
      { printf "\\$(printf %03o "$p")"; cat "$c"; } >"$seeds/$p.$(basename "$c")"
    done
  done
done

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
# AFL++ tells the target to abort on a finding; ASan's own defaults would exit instead.
# A small quarantine and short allocation stacks: the default 256 MiB quarantine made every input
# touch fresh pages, and the stacks of every allocation cost more than the parsers.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1:quarantine_size_mb=16:malloc_context_size=5
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
mkdir -p "$build/findings"
resume=(-i "$seeds")
if [ -d "$build/findings/default/queue" ]; then resume=(-i -); fi
# -c 0: the target carries its own comparison hooks (CmpLog).
nice -n 19 afl-fuzz "${resume[@]}" -o "$build/findings" -V "$secs" -m none -t 2000 -c 0 "$@" \
  -- "$build/fuzz/parsers_fuzz"
