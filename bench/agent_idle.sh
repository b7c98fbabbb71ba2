#!/usr/bin/env bash
# Idle wake-ups and CPU of a registered, collecting agent ("_agent") against the local stand-in,
# from /proc on Linux: every thread's voluntary + involuntary context switches and the process's
# CPU time over SECONDS (default 120), after a 10 s settling period. Also prints the wake-ups the
# loops' own schedule explains (sample 60 s, events poll 30 s, delivery idle poll 10 s, posture
# first at 30 s; each tick costs a few switches for its I/O), so that what is left is the idle
# overhead. Goal: at most 0.5 unexplained wake-ups a second and 0.05% of a core.
#   bash bench/agent_idle.sh [SECONDS]
# Uses build-bench/ (Release; BUILD=<dir> picks an existing build instead) and the scratch folder
# <build>/idle/; needs port 8787 free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
secs=${1:-120}

build=${BUILD:-build-bench}
if [ -z "${BUILD:-}" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_TESTS=OFF \
    -DTARN_BUILD_BENCH=OFF >/dev/null
fi
ninja -C "$build" tarn-gui tarn-standin >/dev/null

work=$PWD/$build/idle
bench_machine "$work"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
./"$build"/tools/standin/tarn-standin --port 8787 --data "$work/standin" --quiet >/dev/null &
pids+=($!)
sleep 1
HOME=$work/home ProgramData=$work/ProgramData ./"$build"/src/app/tarn-gui _agent \
  >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
pids+=($agent)
sleep 10

# "<tid> <switches>" for every thread alive now.
switches() {
  for t in /proc/"$agent"/task/*; do
    awk -v tid="${t##*/}" '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 }
                           END { print tid, n }' "$t/status" 2>/dev/null || true
  done
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$agent/stat"; }

switches >"$work/before"
cpu0=$(cpu_ticks)
t0=$(date +%s.%N)
sleep "$secs"
switches >"$work/after"
cpu1=$(cpu_ticks)
t1=$(date +%s.%N)
hz=$(getconf CLK_TCK)

kill -INT "$agent"
wait "$agent" || { echo "agent exited with status $?"; exit 1; }

awk -v secs="$(echo "$t1 - $t0" | bc)" -v cpu=$((cpu1 - cpu0)) -v hz="$hz" '
  FNR == NR { before[$1] = $2; next }
  { d = $2 - before[$1]; total += d; printf "thread %-8s %6d switches (%.3f/s)\n", $1, d, d / secs }
  END {
    due = secs / 60 + secs / 30 + secs / 10 + (secs >= 30 ? 1 : 0)
    printf "total: %d switches over %.1f s = %.3f/s; loop ticks due: %.1f (%.3f/s)\n",
      total, secs, total / secs, due, due / secs
    printf "cpu: %.2f s = %.4f%% of a core\n", cpu / hz, 100 * cpu / hz / secs
  }' "$work/before" "$work/after"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
