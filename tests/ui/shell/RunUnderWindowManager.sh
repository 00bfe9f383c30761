#!/bin/bash
# Runs a test program on a virtual X server (Xvfb) with a window manager (openbox), so windows
# are mapped, framed, maximised and activated as on an operator's desktop.
#
#   RunUnderWindowManager.sh <width>x<height> <program> [arguments...]
#
# openbox is installed when missing and this runs as root with apt-get at hand. Exits with 77
# (CTest's skip code) when no X server or window manager can be had; otherwise with the
# program's exit code.
set -u

size=$1
shift

skip() {
  echo "skipped: $*"
  exit 77
}

command -v Xvfb >/dev/null 2>&1 || skip "no Xvfb (Debian package xvfb)"
if ! command -v openbox >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    install() {
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 \
        openbox >/dev/null 2>&1
    }
    install || { apt-get update >/dev/null 2>&1 && install; } || true
  fi
  command -v openbox >/dev/null 2>&1 || skip "no window manager (Debian package openbox)"
fi

work=$(mktemp -d)
xvfb_pid=
wm_pid=
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The server picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || skip "Xvfb did not start: $(tail -3 "$work/xvfb.log")"
  sleep 0.05
done
[ -s "$work/display" ] || skip "Xvfb gave no display within 10 s"
export DISPLAY=":$(head -1 "$work/display")"

openbox --sm-disable >"$work/wm.log" 2>&1 &
wm_pid=$!
# The window manager announces itself on the root window.
for _ in $(seq 1 200); do
  if command -v xprop >/dev/null 2>&1; then
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  fi
  kill -0 "$wm_pid" 2>/dev/null || skip "openbox did not start: $(tail -3 "$work/wm.log")"
  sleep 0.05
done

export QT_QPA_PLATFORM=xcb
"$@"
