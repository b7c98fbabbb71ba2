#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program (arguments go to it).
#
# "bash scripts/run.sh _agent" is the development demo: it also builds the vendor stand-in, starts
# it on the compiled-in base URL (http://127.0.0.1:8787/api), and runs the agent against it with
# a registered development configuration. Everything lives in build/run/: the scratch home and
# ProgramData folders (never the real ones) and the stand-in's store, build/run/standin/
# ingest.ndjson. Each document the stand-in accepts is shown as "standin: <dataset>". Ctrl+C
# stops the agent and the stand-in; run again to continue with the same spool and configuration,
# or delete build/run/ to start afresh.
#
# "bash scripts/run.sh" without arguments does the same in the background and opens the desktop
# window against that agent (a display is needed); closing the window stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

mode=window
[ $# -gt 0 ] && mode=$1
if [ "$mode" != "_agent" ] && [ "$mode" != window ]; then
  cmake --build build -j "$(nproc)" --target tarn-gui
  exec ./build/src/app/tarn-gui "$@"
fi

cmake --build build -j "$(nproc)" --target tarn-gui tarn-standin

run=$PWD/build/run
home=$run/home
programdata=$run/ProgramData
mkdir -p "$home" "$programdata" "$run/standin"
chmod 700 "$home"

# A registered development configuration, in the per-user folder and in the machine-wide one (an
# agent started as root counts as elevated and uses the latter). Written once: the agent keeps
# its own counters in it afterwards.
for dir in "$home/.tarn" "$programdata/Tarn"; do
  if [ ! -f "$dir/config.json" ]; then
    mkdir -p "$dir"
    chmod 700 "$dir"
    (umask 077 && cat >"$dir/config.json" <<'JSON'
{
  "registered": true,
  "org_id": "org-dev",
  "org_name": "Development",
  "device_id": "dev-device-0001",
  "device_name": "dev-machine",
  "access_token": "tarn-dev-token",
  "registered_at": "2025-01-01T00:00:00Z",
  "paused": false,
  "events_today": 0,
  "last_sync": "0001-01-01T00:00:00Z",
  "collectors_running": true,
  "server": "http://127.0.0.1:8787/api"
}
JSON
    )
  fi
done

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
}
trap cleanup EXIT

./build/tools/standin/tarn-standin --port 8787 --data "$run/standin" --token tarn-dev-token \
  --quiet &
pids+=($!)
# Show each accepted document by its dataset as it arrives (tail ends with this script).
touch "$run/standin/ingest.ndjson"
tail -n0 -F --pid=$$ "$run/standin/ingest.ndjson" 2>/dev/null |
  grep --line-buffered -o '"event":{[^{}]*"dataset":"[^"]*"' |
  sed -u 's/.*"dataset":"\(.*\)"/standin: \1/' &

# One line per legacy metrics payload.
touch "$run/standin/metrics.ndjson"
tail -n0 -F --pid=$$ "$run/standin/metrics.ndjson" 2>/dev/null |
  sed -u 's/.*"hostname":"\([^"]*\)".*"uptime_seconds":\([0-9]*\).*/standin: metrics payload from \1 (up \2 s)/' &

echo "agent data in $run (Ctrl+C stops the agent and the stand-in)"
status=0
if [ "$mode" = window ]; then
  HOME=$home ProgramData=$programdata ./build/src/app/tarn-gui _agent &
  pids+=($!)
  HOME=$home ProgramData=$programdata ./build/src/app/tarn-gui || status=$?
  exit $status
fi
HOME=$home ProgramData=$programdata ./build/src/app/tarn-gui _agent || status=$?
exit $status
