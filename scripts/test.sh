#!/usr/bin/env bash
# Installs what is missing, builds everything, runs every test on Linux, then cross-builds for
# Windows and runs the same unit tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs") | tee build/ctest.log
logs=(build/ctest.log)

# The Linux suite again under AddressSanitizer and UndefinedBehaviorSanitizer, in its own build
# directory (no benchmarks: they prove nothing under the sanitizers). TARN_SKIP_SANITIZERS=1
# skips it while iterating.
if [ "${TARN_SKIP_SANITIZERS:-0}" != 1 ]; then
  san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  # GCC 12 reports uninitialised members inside std::function and std::regex (reached through
  # cpp-httplib) that do not exist once -fsanitize changes its inlining: a known false positive.
  warn="-Wno-maybe-uninitialized"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$san $warn" -DCMAKE_C_FLAGS="$san $warn" -DCMAKE_EXE_LINKER_FLAGS="$san" >/dev/null
  cmake --build build-asan -j "$jobs"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs") |
    tee build-asan/ctest.log
  logs+=(build-asan/ctest.log)
fi

if [ "${TARN_SKIP_WINDOWS:-0}" != 1 ]; then
  # RE2, pugixml, libdeflate and Dear ImGui for MinGW, built once into a cache kept across runs.
  deps_cache=${TARN_DEPS_CACHE:-$PWD/build-deps}
  TARN_DEPS_CACHE="$deps_cache" bash scripts/windows-deps.sh
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_BENCH=OFF -DTARN_DEPS_CACHE="$deps_cache" >/dev/null
  cmake --build build-win -j "$jobs"
  export WINEPREFIX="$PWD/build-win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # A persistent wineserver saves its start-up on every test binary. It and the Wine services
  # that wineboot starts get no pipe of ours: a process left holding the test run's output pipe
  # would keep the run from ever ending.
  mkdir -p "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1 </dev/null
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  wineboot --init >/dev/null 2>&1 </dev/null || true
  (cd build-win && ctest --output-on-failure) | tee build-win/ctest.log
  logs+=(build-win/ctest.log)
  # The service host against Wine's real service control manager: install, run, reinstall,
  # uninstall. It starts from a fresh Wine session: in the one that booted the prefix, the
  # service manager keeps its database locked against starting services.
  wineserver -k >/dev/null 2>&1 </dev/null || true
  wineserver -w >/dev/null 2>&1 </dev/null || true
  bash scripts/wine-service-check.sh build-win
fi

# One closing line over every test run (test binaries as CTest counts them).
awk '/tests passed, [0-9]+ tests? failed out of/ {
       for (i = 1; i <= NF; i++) if ($i == "out") { total += $(i + 2); failed += $(i - 3) }
     }
     END { printf "tests: %d passed, %d failed\n", total - failed, failed }' "${logs[@]}"
