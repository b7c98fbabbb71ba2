#!/usr/bin/env bash
# Checks the Windows service host against Wine's real service control manager: installs the
# service from the cross-built check executable, reads its configuration back from the registry,
# sees it run and stop, reinstalls over the running service (also from the installed file
# itself), and uninstalls it again.
#
# Usage: scripts/wine-service-check.sh [build-win-dir]   (default: $TARN_BUILD_WIN or build-win)
# WINEPREFIX defaults to <build-win-dir>/wineprefix. Every Wine call is bounded by a timeout;
# the script prints "wine-service-check: PASS" or "wine-service-check: FAIL: <why>" and exits
# non-zero on failure. It leaves the prefix without the service.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-${TARN_BUILD_WIN:-build-win}}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "wine-service-check: FAIL: no build dir ${1:-}"; exit 1; }
exe="$build/tests/service/service_wine_check.exe"
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
step_timeout=${TARN_WINE_STEP_TIMEOUT:-120}

tmp=$(mktemp -d)
out="$tmp/out"
installed_dir="$WINEPREFIX/drive_c/Program Files/Tarn"
installed="$installed_dir/tarn-agent.exe"
key='HKLM\System\CurrentControlSet\Services\TarnAgent'

# Output goes to files, never pipes: services.exe started by a Wine call would inherit a pipe and
# keep it open.
wine_run() {
  timeout -k 10 "$step_timeout" wine "$@" >"$out" 2>&1 </dev/null
  local rc=$?
  tr -d '\r' <"$out" >"$out.txt"
  return $rc
}

cleanup() {
  if [ -f "$exe" ]; then
    wine_run "$exe" service uninstall || true
  fi
  rm -rf "$tmp"
}

fail() {
  echo "wine-service-check: FAIL: $*"
  if [ -s "$out.txt" ]; then sed 's/^/  | /' "$out.txt"; fi
  cleanup
  exit 1
}

ok() { echo "wine-service-check: ok: $*"; }

agent_log() { find "$WINEPREFIX/drive_c" -path '*TarnServiceCheck/agent.log' 2>/dev/null | head -1; }

# Lines the service's run function wrote ("started", "stopped"), joined by blanks.
log_lines() {
  local f
  f=$(agent_log)
  if [ -n "$f" ]; then tr -d '\r' <"$f" | paste -sd' ' -; fi
}

# Waits up to 30 s for the agent log to read exactly $1.
wait_log() {
  for _ in $(seq 60); do
    [ "$(log_lines)" = "$1" ] && return 0
    sleep 0.5
  done
  return 1
}

expect_status() {
  wine_run "$exe" service status || fail "service status exited with $?"
  local want="installed=$1 running=$2 path=C:\\Program Files\\Tarn\\tarn-agent.exe"
  [ "$(cat "$out.txt")" = "$want" ] || fail "status: want '$want'"
}

reg_value() {  # the data of value $1 in the service key, from `reg query` output
  awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print; exit }' "$out.txt"
}

[ -f "$exe" ] || fail "missing $exe (build the service_wine_check target)"
command -v wine >/dev/null || fail "wine is not installed"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout -k 10 300 wineboot --init >"$out" 2>&1 </dev/null || fail "wineboot --init"
fi

# Wine's service manager keeps its database locked while it starts the prefix's own services (for
# a while after a fresh prefix or server start); creating the service during that time races
# with the auto-start. Wait until a start request gets past the lock.
ready=0
for _ in $(seq 60); do
  wine_run net start PlugPlay
  if grep -qi "already running\|already been started" "$out.txt"; then ready=1; break; fi
  sleep 1
done
[ "$ready" = 1 ] || fail "Wine's service manager did not become ready"

# A clean start: no service from an earlier run, no old log.
wine_run "$exe" service uninstall || fail "initial clean-up exited with $?"
log=$(agent_log)
[ -z "$log" ] || rm -rf "$(dirname "$log")"

wine_run "$exe" direct || fail "direct run exited with $?"
[ "$(cat "$out.txt")" = "direct: ran directly" ] || fail "from a console RunAgent must call the run function"
ok "from a console the agent runs directly"

wine_run "$exe" service install || fail "service install exited with $?"
[ -f "$installed" ] || fail "no program file at $installed"
cmp -s "$exe" "$installed" || fail "installed program differs from the source"
[ ! -e "$installed.new" ] || fail "left $installed.new behind"
ok "install copied the program to C:\\Program Files\\Tarn\\tarn-agent.exe"

wine_run reg query "$key" || fail "service key missing"
check_value() {
  local got
  got=$(reg_value "$1")
  [ "$got" = "$2" ] || fail "$1 is '$got', want '$2'"
}
check_value ImagePath '"C:\Program Files\Tarn\tarn-agent.exe" _agent'
check_value DisplayName 'Tarn Agent'
check_value Start '0x2'
check_value ErrorControl '0x0'
check_value Type '0x10'
check_value ObjectName 'LocalSystem'
case "$(reg_value Description)" in
  "Collects operational metrics and security logs for "*.) ;;
  *) fail "unexpected Description '$(reg_value Description)'" ;;
esac
ok "service configuration: own process, automatic, error control ignore, LocalSystem, quoted path"

wait_log "started" || fail "the service did not run its run function (log: '$(log_lines)')"
expect_status 1 1
ok "the service control manager runs it and Query reports installed and running"

wine_run "$exe" service install || fail "reinstall exited with $?"
wait_log "started stopped started" || fail "reinstall did not stop and restart (log: '$(log_lines)')"
expect_status 1 1
ok "reinstall over the running service stopped, replaced and restarted it"

wine_run "C:\\Program Files\\Tarn\\tarn-agent.exe" service install ||
  fail "install from the installed file exited with $?"
wait_log "started stopped started stopped started" ||
  fail "install from the installed file did not restart (log: '$(log_lines)')"
expect_status 1 1
ok "install from the installed program file itself"

wine_run "$exe" service uninstall || fail "service uninstall exited with $?"
wait_log "started stopped started stopped started stopped" ||
  fail "uninstall did not stop the service (log: '$(log_lines)')"
expect_status 0 0
[ ! -e "$installed" ] || fail "uninstall left $installed"
[ ! -e "$installed_dir" ] || fail "uninstall left $installed_dir"
if wine_run reg query "$key"; then fail "uninstall left the service key"; fi
ok "uninstall stopped and deleted the service and removed the program and its folder"

rm -rf "$(dirname "$(agent_log)")" "$tmp"
echo "wine-service-check: PASS"
