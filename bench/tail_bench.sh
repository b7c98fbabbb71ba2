#!/usr/bin/env bash
# The tailer's cost against a plain read of the same file, and an unchanged poll over 1,000 files.
# Records the load average with the figures (the machine is shared).
#   bash bench/tail_bench.sh [extra benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_TESTS=OFF >/dev/null
ninja -C build-bench tail_bench >/dev/null
echo "load: $(uptime)"
./build-bench/bench/tail_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@"
echo "load: $(uptime)"
