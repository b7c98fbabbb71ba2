#!/usr/bin/env bash
# The window's cost at rest: under Xvfb, the real window against the real agent (and the vendor
# stand-in for the connected screen), 30 s idle on the register, connected and no-service
# screens. Reports the window process's CPU time (utime + stime from /proc) as a share of one
# core, and the frames it drew. Goal: at most 1% on each.
# Usage: bash bench/window_idle.sh [build dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-30}
if [ -z "${TARN_IN_XVFB-}" ]; then
  cmake --build "$build" --target tarn-gui tarn-standin >/dev/null
  TARN_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24 -noreset" bash "$0" "$build" "$secs"
fi
gui=$PWD/$build/src/app/tarn-gui
standin=$PWD/$build/tools/standin/tarn-standin
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
tick=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }

registered_config() {
  for dir in "$HOME/.tarn" "$ProgramData/Tarn"; do
    mkdir -p "$dir" && chmod 700 "$dir"
    cat >"$dir/config.json" <<'JSON'
{"registered": true, "org_id": "org-dev", "org_name": "Development",
 "device_id": "dev-device-0001", "device_name": "dev-machine", "access_token": "tarn-dev-token",
 "registered_at": "2025-01-01T00:00:00Z", "paused": false, "events_today": 0,
 "last_sync": "0001-01-01T00:00:00Z", "collectors_running": true,
 "server": "http://127.0.0.1:8787/api"}
JSON
  done
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for screen in register connected noservice; do
  export HOME=$work/$screen/home ProgramData=$work/$screen/pd
  mkdir -p "$HOME" "$ProgramData" "$work/$screen/standin"
  chmod 700 "$HOME"
  if [ "$screen" = connected ]; then
    registered_config
    "$standin" --port 8787 --data "$work/$screen/standin" --token tarn-dev-token --quiet \
      >"$work/$screen/standin.log" 2>&1 &
    pids+=($!)
  fi
  if [ "$screen" != noservice ]; then
    "$gui" _agent >"$work/$screen/agent.log" 2>&1 &
    agent=$!
    pids+=($agent)
    sleep 2
  fi
  TARN_GUI_FRAME_LOG=$work/$screen/frames "$gui" >"$work/$screen/gui.log" 2>&1 &
  win=$!
  pids+=($win)
  sleep 5  # the window opens and settles on its screen
  c0=$(cpu $win) f0=$(cat "$work/$screen/frames")
  sleep "$secs"
  c1=$(cpu $win) f1=$(cat "$work/$screen/frames")
  awk -v s="$screen" -v c=$((c1 - c0)) -v t="$tick" -v d="$secs" -v f=$((f1 - f0)) \
    'BEGIN { printf "%-10s cpu %.2f%% of a core (%.2f s in %d s), %d frames\n", s, 100*c/t/d, c/t, d, f }'
  kill $win
  [ "$screen" != noservice ] && kill "$agent"
  [ "$screen" = connected ] && kill "${pids[0]}"
  wait 2>/dev/null || true
  pids=()
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
