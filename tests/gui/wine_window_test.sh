#!/usr/bin/env bash
# The Windows window under Wine on Xvfb: tarn-gui.exe without arguments finds no agent (Wine has
# no Unix-domain sockets) and shows the no-service screen with its 340 x 520 client area, the
# accent primary button and its texts. Usage: wine_window_test.sh <tarn-gui.exe> <shot dir>
# Skipped (exit 77) when Wine, Xvfb or xdotool is missing.
set -uo pipefail
exe=$1 shots=$2
if [ -z "${TARN_IN_XVFB-}" ]; then
  for t in wine xvfb-run xdotool import convert; do
    command -v $t >/dev/null || { echo "SKIP: $t missing"; exit 77; }
  done
  TARN_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24 -noreset" bash "$0" "$@"
fi
mkdir -p "$shots"
export WINEPREFIX=${WINEPREFIX:-$(dirname "$exe")/../../wineprefix} WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

wine "$exe" >"$shots/wine-gui.log" 2>&1 &
pid=$!
wid=
for _ in $(seq 120); do
  wid=$(xdotool search --name "^Tarn Agent$" 2>/dev/null | head -1)
  [ -n "$wid" ] && break
  sleep 0.5
done
[ -n "$wid" ] || { fail "no window: $(cat "$shots/wine-gui.log")"; exit 1; }
shot=$shots/wine-noservice.png
for _ in $(seq 40); do  # until the first poll has drawn the no-service screen
  sleep 0.5
  xdotool mousemove 900 700
  import -window "$wid" "$shot" 2>/dev/null || continue
  [ "$(convert "$shot" -format '%[fx:int(255*p{30,184}.g)]' info:)" = 178 ] && break
done
geom=$(xwininfo -id "$wid" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
[ "$geom" = 340x520 ] || fail "client area $geom"
px=$(convert "$shot" -format '%[fx:int(255*p{30,184}.r)],%[fx:int(255*p{30,184}.g)],%[fx:int(255*p{30,184}.b)]' info:)
[ "$px" = 45,178,0 ] || fail "primary button $px"
if command -v tesseract >/dev/null; then
  convert "$shot" -colorspace Gray -resize 300% "$shots/wine-ocr.png"
  text=$(tesseract "$shots/wine-ocr.png" - 2>/dev/null | tr -s ' \n' ' ')
  for phrase in "Service not running" "It is not running on this computer" "v2.6.1"; do
    [[ $text == *"$phrase"* ]] || fail "does not read \"$phrase\": $text"
  done
fi
kill "$pid" 2>/dev/null
wineserver -k 2>/dev/null
echo "failures: $failures"
[ $failures -eq 0 ]
