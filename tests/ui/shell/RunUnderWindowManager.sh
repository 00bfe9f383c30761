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

# A loaded machine may take long to start a server and a window manager: each is waited for
# until it says it is ready (or dies), up to this bound, and a test that began without its
# window manager would fail for the wrong reason, so it does not begin.
ready_bound=120

# Starts the server and the window manager; 0 when both are up, 1 when they should be tried
# again (servers started at once by parallel tests may pick one display, and the loser's
# window manager cannot open it), 77 to skip.
start_display() {
  rm -f "$work/display"
  # The server picks a free display and writes its number once it accepts clients.
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 1 $((ready_bound * 20))); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  [ -s "$work/display" ] || { echo "skipped: Xvfb gave no display within $ready_bound s"; return 77; }
  export DISPLAY=":$(head -1 "$work/display")"

  openbox --sm-disable >"$work/wm.log" 2>&1 &
  wm_pid=$!
  # The window manager announces itself on the root window (without xprop it is given 10 s).
  for _ in $(seq 1 $((ready_bound * 20))); do
    if command -v xprop >/dev/null 2>&1; then
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && return 0
    else
      sleep 10
      return 0
    fi
    kill -0 "$wm_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  echo "openbox did not announce itself within $ready_bound s: $(tail -3 "$work/wm.log")"
  return 2
}

started=1
for attempt in 1 2 3; do
  start_display
  started=$?
  [ "$started" = 0 ] && break
  [ "$started" = 1 ] || break
  kill "$wm_pid" "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  wm_pid= xvfb_pid=
done
case "$started" in
  0) ;;
  1) skip "no X server with a window manager after 3 tries: $(tail -3 "$work/xvfb.log") $(tail -3 "$work/wm.log")" ;;
  77) exit 77 ;;
  *) exit 1 ;;
esac

export QT_QPA_PLATFORM=xcb
"$@"
