#!/usr/bin/env bash
# Screenshots of every window at 100% and 200% scale, under a virtual X server with a window
# manager: scripts/screenshots.sh OUTPUT-FOLDER PROGRAM (PROGRAM is the build's app_screenshots).
# Writes OUTPUT-FOLDER/100/*.png and OUTPUT-FOLDER/200/*.png.
set -euo pipefail
out=$1
program=$2

# The server picks a display number nobody uses and tells it (two runs at once never collide).
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
xvfb=$!
wm=""
cleanup() {
    [[ -n "$wm" ]] && kill "$wm" 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -f "$displayfile"
}
trap cleanup EXIT
display=""
for _ in $(seq 200); do
    display=$(head -n 1 "$displayfile" 2>/dev/null || true)
    [[ -n "$display" && -e /tmp/.X11-unix/X$display ]] && break
    sleep 0.05
done
[[ -n "$display" ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
openbox >/dev/null 2>&1 &
wm=$!
sleep 0.5

status=0
for scale in 1 2; do
    QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale "$program" "$out/${scale}00" || status=$?
done
ls "$out"/100 "$out"/200
exit "$status"
