#!/usr/bin/env bash
# Resident memory of the agent ("_agent"), measured from /proc on Linux against the local
# stand-in: first idle for IDLE_SECONDS (default 120), then while it drains a spool backlog of
# BACKLOG_MB (default 100) MiB. Reports VmRSS (idle, sampled every 5 s), VmHWM (peak), and the
# private part RssAnon (most of VmRSS is shared library code: libc, libstdc++, libcurl and its TLS
# libraries), with Pss from smaps_rollup.
#   bash bench/agent_memory.sh [IDLE_SECONDS] [BACKLOG_MB]
# Uses build-bench/ (Release) and the scratch folder build-bench/memory/; needs port 8787 free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
idle=${1:-120}
backlog_mb=${2:-100}

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_TESTS=OFF \
  -DTARN_BUILD_BENCH=OFF >/dev/null
ninja -C build-bench tarn-gui tarn-standin >/dev/null

work=$PWD/build-bench/memory
bench_machine "$work"
if [ "$(id -u)" -eq 0 ]; then state=$work/ProgramData/Tarn/state; else state=$work/home/.tarn/state; fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
./build-bench/tools/standin/tarn-standin --port 8787 --data "$work/standin" --quiet >/dev/null &
pids+=($!)
sleep 1

kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$2/status"; }
pss() { awk '$1 == "Pss:" { print $2 }' "/proc/$1/smaps_rollup"; }

start_agent() {
  HOME=$work/home ProgramData=$work/ProgramData ./build-bench/src/app/tarn-gui _agent \
    >"$work/agent.out" 2>"$work/agent.err" &
  agent=$!
  pids+=($agent)
}
stop_agent() {
  kill -INT "$agent"
  wait "$agent" || { echo "agent exited with status $?"; exit 1; }
}

# 1. Idle.
start_agent
max=0
for ((t = 0; t <= idle; t += 5)); do
  rss=$(kib VmRSS "$agent")
  ((rss > max)) && max=$rss
  sleep 5
done
echo "idle ${idle}s: VmRSS $(kib VmRSS "$agent") KiB (max sampled ${max} KiB), VmHWM" \
  "$(kib VmHWM "$agent") KiB, RssAnon $(kib RssAnon "$agent") KiB, Pss $(pss "$agent") KiB"
stop_agent

# 2. A backlog of ~backlog_mb MiB in 4 MiB segments, each line a 1 KiB document.
mkdir -p "$state/spool"
rm -f "$state/spool"/seg-* "$state/spool/cursor.json"
pad=$(printf '%*s' 900 '' | tr ' ' x)
segments=$(((backlog_mb + 3) / 4))
for ((s = 0; s < segments; s++)); do
  awk -v s="$s" -v pad="$pad" 'BEGIN {
    for (i = 0; i < 4096; i++)
      printf "{\"event\":{\"dataset\":\"bench.backlog\",\"id\":\"%08d%08d\"},\"message\":\"%s\"}\n", s, i, pad
  }' >"$state/spool/$(printf 'seg-%020d.ndjson' $((s + 1)))"
done
total=$(du -sm "$state/spool" | cut -f1)
start_agent
t0=$(date +%s)
anon=0
while ls "$state/spool"/seg-0000000000000000* >/dev/null 2>&1; do
  a=$(kib RssAnon "$agent")
  ((a > anon)) && anon=$a
  sleep 0.1
done
t1=$(date +%s)
echo "drained ${total} MiB in $((t1 - t0)) s: VmHWM $(kib VmHWM "$agent") KiB, RssAnon max" \
  "sampled ${anon} KiB, VmRSS after $(kib VmRSS "$agent") KiB"
stop_agent
