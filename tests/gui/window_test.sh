#!/usr/bin/env bash
# The real window against the fake agent under Xvfb, driven with xdotool and read back from
# screenshots. Usage: window_test.sh <tarn-gui> <tarn-fake-agent> <wm_delete> <shot dir>
# Skipped (exit 77) when Xvfb or xdotool is missing.
set -uo pipefail
gui=$1 agent=$2 wmdelete=$3 shots=$4
if [ -z "${TARN_IN_XVFB-}" ]; then
  for t in xvfb-run xdotool import convert; do
    command -v $t >/dev/null || { echo "SKIP: $t missing"; exit 77; }
  done
  TARN_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24 -noreset" bash "$0" "$@"
fi

work=$(mktemp -d)
export HOME=$work/home ProgramData=$work/pd
mkdir -p "$HOME" "$ProgramData" "$shots"
chmod 700 "$HOME"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

agent_pid=
start_agent() {
  rm -f "$work/in"; mkfifo "$work/in"
  "$agent" <"$work/in" >"$work/agent.out" 2>>"$work/agent.err" &
  agent_pid=$!
  exec 3>"$work/in"
  for _ in $(seq 50); do grep -q ready "$work/agent.out" 2>/dev/null && return; sleep 0.1; done
}
say() { echo "$1" >&3; sleep 0.2; }

gui_pid= wid=
start_gui() {
  "$gui" >"$work/gui.out" 2>&1 &
  gui_pid=$!
  wid=
  for _ in $(seq 100); do
    wid=$(xdotool search --name "^Tarn Agent$" 2>/dev/null | head -1)
    [ -n "$wid" ] && break
    sleep 0.1
  done
  sleep 1
}
stop_gui() { kill "$gui_pid" 2>/dev/null; wait "$gui_pid" 2>/dev/null; }

shot() {  # shot <name>: the window's content, pointer moved away first
  xdotool mousemove 900 700
  sleep 0.4
  import -window "$wid" "$shots/$1.png"
}
pixel() {  # pixel <name> <x> <y> -> "r,g,b"
  convert "$shots/$1.png" -format '%[fx:int(255*p{'"$2,$3"'}.r)],%[fx:int(255*p{'"$2,$3"'}.g)],%[fx:int(255*p{'"$2,$3"'}.b)]' info:
}
# Whether a rectangle holds reddish (text) pixels: reddish <name> <w>x<h>+<x>+<y>
reddish() {
  local m
  m=$(convert "$shots/$1.png" -crop "$2" +repage -fx 'r-g>0.3?1:0' -format '%[fx:mean>0]' info:)
  [ "$m" = 1 ]
}

ACCENT=45,178,0 PANEL=246,247,246 TINT=253,242,241
screen_of() {  # the screen a shot shows, from the fills only its layout has there
  local s=$1
  if [ "$(pixel "$s" 30 283)" = $ACCENT ]; then echo register
  elif [ "$(pixel "$s" 30 184)" = $ACCENT ]; then echo noservice
  elif [ "$(pixel "$s" 40 333)" = $TINT ]; then echo connected
  elif [ "$(pixel "$s" 30 80)" = $PANEL ] && [ "$(pixel "$s" 30 130)" = $PANEL ]; then echo about
  else echo other; fi
}
wait_screen() {  # wait_screen <want> <seconds>
  local want=$1 limit=$2 start=$SECONDS
  while [ $((SECONDS - start)) -le "$limit" ]; do
    shot wait
    [ "$(screen_of wait)" = "$want" ] && return 0
    sleep 0.3
  done
  return 1
}
# reads <shot> <phrase>...: tesseract finds each phrase in the shot (greyscale, upscaled 3x:
# at 1x it misreads 12 sp text). Skipped without tesseract.
reads() {
  command -v tesseract >/dev/null || return 0
  local s=$1; shift
  convert "$shots/$s.png" -colorspace Gray -resize 300% "$work/ocr.png"
  local text
  text=$(tesseract "$work/ocr.png" - 2>/dev/null | tr -s ' \n' ' ')
  for phrase in "$@"; do
    [[ $text == *"$phrase"* ]] || fail "$s does not read \"$phrase\": $text"
  done
}
# reads_button <shot> <w>x<h>+<x>+<y> <phrase>: white text on accent, read after cropping the
# button and negating it.
reads_button() {
  command -v tesseract >/dev/null || return 0
  convert "$shots/$1.png" -crop "$2" +repage -colorspace Gray -negate -resize 300% "$work/ocr.png"
  local text
  text=$(tesseract "$work/ocr.png" - --psm 7 2>/dev/null)
  [[ $text == *"$3"* ]] || fail "$1 button does not read \"$3\": $text"
}
click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; sleep 0.3; }

# --- no display: status 1 and "error: " ---
out=$(env -u DISPLAY "$gui" 2>&1); rc=$?
if [ $rc -eq 1 ] && [[ $out == error:* ]]; then pass "no display"; else fail "no display: $rc $out"; fi

start_agent
start_gui

# --- register flow: code, four digits with the focus moving by itself, held at step 2 ---
wait_screen register 5 || fail "register screen first"
shot register
reads_button register 300x36+20+265 "Connect device"
reads register "Connect this device" "Quorix workspace" "Organization ID" "PIN code" \
  "your-org-id" "can contain personal data"
click 100 160
xdotool type --delay 50 "acme-corp"
click 55 225
xdotool type --delay 80 "1234"
shot register-typed
greenish() { local IFS=,; set -- $1; [ $(($2 - $1)) -gt 60 ]; }
greenish "$(pixel register-typed 284 206)" || fail "fourth PIN box outline not accent"
greenish "$(pixel register 284 206)" && fail "empty PIN box outline accent"
say "hold 2"
click 170 283
sleep 1
shot registering
grep -q "call register acme-corp 1234" "$work/agent.err" && pass "register request" ||
  fail "register request: $(cat "$work/agent.err")"
[ "$(screen_of registering)" = other ] || fail "registering screen"
reads registering "Registering this device" "Acme Corp" "acme-corp" "Reached tarn.example" \
  "PIN verified" "Issuing device identity" "Starting collectors" "Usually takes a few seconds"
say release
if wait_screen connected 5; then pass "registered to connected"; else fail "not connected"; fi
shot connected
reads connected "Connected" "About" "Acme Corp" "Collecting telemetry" "delivered just now" \
  "test-pc" "Windows (amd64)" "Last sync just now" "Pause collection" "Disconnect" "v2.6.1"
say paused
sleep 3.5
shot paused
reads paused "Paused" "Resume collection"
[ "$(pixel paused 24 38)" = 118,119,123 ] || fail "paused dot not grey: $(pixel paused 24 38)"
say resumed
say "version 2.5.0"
sleep 3.5
shot update
reads_button update 300x36+20+359 "Update service to 2.6.1"
[ "$(pixel update 30 377)" = $ACCENT ] || fail "no update button: $(pixel update 30 377)"
# A pause held by the agent: the busy notice shows under the buttons, other clicks do nothing.
if [ "$(id -u)" = 0 ]; then
  say holdpause
  click 170 289
  click 170 333  # disconnect while busy: ignored
  shot busy
  reads busy "Pausing"
  grep -q "call disconnect" "$work/agent.err" && fail "disconnect while busy went through"
  say releasepause
  sleep 3.5
  shot paused-after
  reads paused-after "Paused" "Resume collection"
  say resumed
fi
say "version 2.6.1"
sleep 3.5  # the next poll brings it

# --- About, Back ---
click 289 38
shot about
[ "$(screen_of about)" = about ] && pass "about" || fail "about screen: $(screen_of about)"
reads about "Acme Corp" "Registered 5 Mar 2026" "ORGANIZATION ID" "acme-corp" "Device ID" \
  "Tarn 2.6.1"
[ "$(pixel about 30 234)" = $ACCENT ] || fail "Back button not accent"
click 170 245
wait_screen connected 2 || fail "back to connected"

# --- agent stopped, started again ---
say stop
if wait_screen noservice 5; then pass "no-service after stop"; else fail "no-service after stop"; fi
shot noservice
reads noservice "Service not running" "It is not running on this computer" "v2.6.1"
say start
if wait_screen connected 5; then pass "back after start"; else fail "not back after start"; fi

# --- an agent that stops answering: About at once, no-service after the limit ---
say hang
sleep 4
click 289 38
shot about-hung
[ "$(screen_of about-hung)" = about ] && pass "about while hung" || fail "about while hung"
if wait_screen noservice 16; then pass "no-service after the limit"; else fail "hung agent kept"; fi
say unhang
wait_screen connected 6 || fail "back after unhang"

# --- disconnect through the elevated command (root runs it directly) ---
if [ "$(id -u)" = 0 ]; then
  click 170 333
  if wait_screen register 8; then pass "disconnect"; else fail "disconnect"; fi
fi

# --- wrong PIN shows the agent's error in red ---
wait_screen register 5
stop_gui
start_gui
wait_screen register 5
click 100 160; xdotool type "acme-corp"
click 55 225; xdotool type --delay 80 "0000"
click 170 283
sleep 1.5
shot register-error
reddish register-error 300x30+20+372 && pass "error in red" || fail "no red error text"
reddish register 300x30+20+372 && fail "red text before any error"
[ "$(screen_of register-error)" = register ] || fail "register after error"
reads register-error "invalid organization ID or PIN"

# --- closing during a held registration ends with status 0 at once ---
say "hold 1"
stop_gui
start_gui
wait_screen register 5
click 100 160; xdotool type "acme-corp"
click 55 225; xdotool type --delay 80 "1234"
click 170 283
sleep 0.5
t0=$(date +%s%N)
"$wmdelete" "$wid"
wait "$gui_pid"; rc=$?
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
# The registration is held until released, so any bound well short of forever shows the close did
# not wait for it; 3 s leaves room for a loaded machine and the sanitizer build.
if [ $rc -eq 0 ] && [ $ms -lt 3000 ]; then pass "close while held ($ms ms)"; else fail "close: rc=$rc in $ms ms"; fi
say release

# --- 192 dpi: every length doubles; the primary button spans x = 40 to 640 ---
if command -v xrdb >/dev/null; then
  echo 'Xft.dpi: 192' | xrdb -nocpp -merge
  say stop
  start_gui
  sleep 8  # baking the fonts at twice the size takes a while on a loaded machine
  shot noservice-192dpi
  # The screen is 768 px high, so the shot is cut there; the window itself says its size.
  geom=$(xwininfo -id "$wid" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
  [ "$geom" = 680x1040 ] && pass "192 dpi window" || fail "192 dpi window is $geom"
  row=""
  for x in 38 41 638 641; do row="$row $(pixel noservice-192dpi $x 372)"; done
  [ "$row" = " 255,255,255 $ACCENT $ACCENT 255,255,255" ] && pass "192 dpi button" ||
    fail "192 dpi button row:$row"
  stop_gui
  echo 'Xft.dpi: 96' | xrdb -nocpp -merge
fi
exec 3>&-
wait "$agent_pid" 2>/dev/null
rm -rf "$work"
echo "failures: $failures"
[ $failures -eq 0 ]
