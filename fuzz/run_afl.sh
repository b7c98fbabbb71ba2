#!/bin/bash
# Builds the parsers' fuzz target with AFL++'s GCC plugin under ASan and UBSan (persistent mode
# through libAFLDriver.a) and fuzzes it, seeded with the real-server fixture lines.
#   fuzz/run_afl.sh [seconds]     (default 3600; needs Debian's afl++)
# Known problem: on Debian 12 afl-g++-fast refuses the system GCC and the classic afl-g++ build
# does not link against libAFLDriver.a (undefined __afl_persistent_loop); not run yet.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-3600}"
build=build-fuzz
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# Debian 12's GCC plugin refuses the system compiler ("GCC and plugin have incompatible
# versions"); the classic assembler instrumentation (afl-g++) serves then.
cc=afl-gcc-fast cxx=afl-g++-fast
echo 'int main(){}' > /tmp/tarn-afl-probe.cc
if ! afl-g++-fast /tmp/tarn-afl-probe.cc -o /tmp/tarn-afl-probe >/dev/null 2>&1; then
  cc=afl-gcc cxx=afl-g++
fi
if [ ! -f "$build/build.ninja" ]; then
  CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF -DTARN_FUZZ_DRIVER=/usr/lib/afl/libAFLDriver.a \
    -DCMAKE_CXX_FLAGS="$san" -DCMAKE_C_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san"
fi
cmake --build "$build" -j2 --target parsers_fuzz
# Seeds: every fixture, and chunks of a few lines of each, so inputs stay small.
seeds="$build/seeds"
rm -rf "$seeds"; mkdir -p "$seeds"
for f in tests/testdata/applogs/*; do
  [ "$(basename "$f")" = README.md ] && continue
  split -l 4 -a 3 "$f" "$seeds/$(basename "$f")."
done
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
mkdir -p "$build/findings"
afl-fuzz -i "$seeds" -o "$build/findings" -V "$secs" -m none -t 2000 -- "$build/fuzz/parsers_fuzz"
