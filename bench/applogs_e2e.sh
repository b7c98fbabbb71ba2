#!/usr/bin/env bash
# Application logs end to end: LINES (default 1,000,000) generated nginx combined lines of about
# 200 bytes appended to an access log after its first read, tailed, parsed, stamped, spooled and
# delivered by the bench process (the real collector, pipeline, spool and sender, polling every
# 100 ms with the 8 MiB budget per tailer) to the stand-in in its own process on loopback, until
# the stand-in has acknowledged the last document. Reports the bench process's CPU seconds, peak
# resident memory and page faults, then the CPU time of single full 8 MiB polls (the first one, in
# a fresh process, also grows the heap: compare the page faults of each), and with PERF=1 a
# profile of the delivery run by library and by symbol (PERF_ARGS replaces perf record's
# "-F 499 -g"). Records the load average (the machine is shared).
#   bash bench/applogs_e2e.sh [LINES]
# BUILD (default build-bench, Release) is the build folder; BENCH_BIN runs another bench binary
# (an earlier build kept for an A/B run) with that folder's stand-in; needs port 8787 free (the
# compiled-in development base URL).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
lines=${1:-1000000}
build=${BUILD:-build-bench}
bin=${BENCH_BIN:-$build/bench/applogs_e2e_bench}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" applogs_e2e_bench tarn-standin >/dev/null

work=$PWD/$build/applogs-e2e
bench_machine "$work" C/nginx-1.24.0/logs
log=$work/C/nginx-1.24.0/logs/access.log
echo '127.0.0.1 - - [16/Dec/2026:00:00:00 +0000] "GET / HTTP/1.1" 200 1 "-" "-"' >"$log"

# The corpus: varied addresses, paths, statuses, sizes and agents, about 200 bytes a line.
corpus=$work/corpus.log
awk -v n="$lines" 'BEGIN {
  split("GET GET GET POST PUT DELETE", m, " ");
  split("200 200 200 200 304 404 500 301", s, " ");
  for (i = 0; i < n; i++) {
    printf "10.%d.%d.%d - - [16/Dec/2026:%02d:%02d:%02d +0000] \"%s /shop/items/%d/detail.html?id=%d HTTP/1.1\" %s %d \"https://example.com/search?q=item%d\" \"Mozilla/5.0 (Windows NT 10.0; Win64; x64) Firefox/120.0\"\n",
      i % 256, (i / 256) % 256, i % 250, (i / 3600) % 24, (i / 60) % 60, i % 60,
      m[i % 6 + 1], i % 5000, i, s[i % 8 + 1], 100 + i % 90000, i % 1000
  }
}' >"$corpus"
echo "corpus: $lines lines, $(($(stat -c %s "$corpus") / lines)) bytes a line"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
"$build/tools/standin/tarn-standin" --port 8787 --data "$work/standin" --quiet >/dev/null &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null http://127.0.0.1:8787/api/_standin/ingest/stats && break
  sleep 0.1
done

echo "load before: $(uptime)"
perf_cmd=()
if [ "${PERF:-0}" = 1 ]; then
  perf_cmd=(perf record ${PERF_ARGS:--F 499 -g} -o "$work/perf.data" --)
fi
coproc BENCH {
  env -i PATH=/usr/bin:/bin HOME="$work/home" ProgramData="$work/ProgramData" \
    SystemDrive="$work/C" ProgramFiles="$work/C/Program Files" \
    "${perf_cmd[@]}" "$bin" deliver "$work" "$lines" 2>&1
}
bench_pid=$BENCH_PID
pids+=("$bench_pid")
read -r first <&"${BENCH[0]}"
[ "$first" = positioned ] || { echo "bench: $first"; exit 1; }
cat "$corpus" >>"$log"
cat <&"${BENCH[0]}"
wait "$bench_pid" || true
echo "stand-in: $(curl -s http://127.0.0.1:8787/api/_standin/ingest/stats)"
echo "load after: $(uptime)"

echo "--- single full polls (8 MiB budget)"
"$bin" poll "$work" "$corpus"
echo "load: $(uptime)"

if [ "${PERF:-0}" = 1 ]; then
  echo "--- profile by library"
  perf report -i "$work/perf.data" --no-children --sort dso --stdio 2>/dev/null | grep -v '^#' |
    grep -v '^$' | head -20
  echo "--- top symbols"
  perf report -i "$work/perf.data" --no-children --sort sym --stdio -g none 2>/dev/null |
    grep -v '^#' | grep -v '^$' | head -40
fi
