#!/usr/bin/env bash
# Installs what the project needs on Debian 12, builds it, and then either runs the tests or
# starts the programs on the simulator.
#
#   bash scripts/setup.sh test    install, build, run every test (what CI runs)
#   bash scripts/setup.sh run     install, build, start the simulator and the main program
#   bash scripts/setup.sh build   install and build only
#
# TRAVINE_NO_BUILD=1 skips installing and building: run starts what the build folder holds.
set -euo pipefail

mode=${1:-test}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TRAVINE_BUILD_DIR:-$here/build}
jobs=${TRAVINE_JOBS:-$(nproc)}

install_packages() {
  mapfile -t pkgs < <(grep -v '^[[:space:]]*#' "$here/scripts/packages.txt" | sed '/^[[:space:]]*$/d')
  local missing=()
  for p in "${pkgs[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${pkgs[@]}"
}

install_font_aliases() {
  # "Microsoft YaHei UI" and "Arial" map to Noto Sans CJK and Liberation Sans.
  local conf=/etc/fonts/conf.d/60-travine-fonts.conf
  if [ "$(id -u)" -eq 0 ] && ! cmp -s "$here/scripts/fontconfig/60-travine-fonts.conf" "$conf"; then
    cp "$here/scripts/fontconfig/60-travine-fonts.conf" "$conf"
    fc-cache -f >/dev/null 2>&1 || true
  fi
}

configure_and_build() {
  # ccache keeps its cache outside the clone, so fresh clones share it.
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/travine-ccache}
  export CCACHE_BASEDIR=$here
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
  # The Qt-heavy targets use precompiled headers, which ccache caches only with these.
  export CCACHE_SLOPPINESS=pch_defines,time_macros
  mkdir -p "$CCACHE_DIR"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" -j "$jobs"
}

test_env() {
  export LANG=C.UTF-8
  export QT_QPA_PLATFORM=offscreen
  export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/travine-runtime-$(id -u)}
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 0700 "$XDG_RUNTIME_DIR"
}

# A key of an INI file: the value of <key> in [<section>], blanks and a "; remark" trimmed.
ini_value() {
  local file=$1 section=$2 key=$3
  awk -F= -v section="$section" -v key="$key" '
    /^[[:space:]]*\[/ { gsub(/^[[:space:]]*\[|\][[:space:]]*$/, ""); current = $0; next }
    current == section {
      k = $1; gsub(/^[[:space:]]+|[[:space:]]+$/, "", k)
      if (k == key) { v = substr($0, index($0, "=") + 1); sub(/;.*/, "", v); gsub(/^[[:space:]]+|[[:space:]]+$/, "", v); print v; exit }
    }' "$file" 2>/dev/null
}

is_loopback() {
  case "$1" in
    127.*|localhost|::1) return 0 ;;
    *) return 1 ;;
  esac
}

# The inodes of the sockets that listen on the TCP port (read from /proc, so nothing connects to it).
listening_inodes() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# True when something listens on the TCP port.
port_listens() {
  [ -n "$(listening_inodes "$1")" ]
}

# True when the process itself listens on the TCP port: a listener of another program on the
# same port does not count.
process_listens() {
  local pid=$1 port=$2 inode
  for inode in $(listening_inodes "$port"); do
    if ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "socket:\[$inode\]"; then
      return 0
    fi
  done
  return 1
}

# Starts the main program. With the pattern generator at a loopback address, mockrig runs
# first on the ports that System/System.ini names and stops when the main program ends. SIGHUP,
# SIGINT and SIGTERM to the script (a closed terminal) are handed to the main program.
run_programs() {
  local travine=$build/app/Travine mockrig=$build/tools/simulator/mockrig
  local ini=$build/app/System/System.ini
  if [ ! -x "$travine" ]; then
    echo "setup: $travine was not built." >&2
    exit 1
  fi
  # Without a display Qt aborts the main program at its start; nothing is started then.
  case "${QT_QPA_PLATFORM:-xcb}" in
    xcb*|wayland*)
      if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "setup: no display (DISPLAY is not set): Travine needs a screen; start it on a desktop or on Xvfb with a window manager (see README.md). Nothing was started." >&2
        exit 1
      fi
      if [ -n "${DISPLAY:-}" ] && command -v xprop >/dev/null 2>&1 && ! xprop -root >/dev/null 2>&1; then
        echo "setup: the display $DISPLAY cannot be opened: Travine needs a screen; start it on a desktop or on Xvfb with a window manager (see README.md). Nothing was started." >&2
        exit 1
      fi
      ;;
  esac
  local ip trv_port galil galil_port
  ip=$(ini_value "$ini" ServerInfo IP)
  if ! is_loopback "$ip"; then
    exec "$travine"
  fi
  trv_port=$(ini_value "$ini" ServerInfo Port)
  galil=$(ini_value "$ini" KDT105 IP)
  galil_port=${galil##*:}
  [ "$galil_port" != "$galil" ] || galil_port=5001
  local p
  for p in "$trv_port" "$galil_port"; do
    case "$p" in
      ''|*[!0-9]*) p=0 ;;
    esac
    if [ "${#p}" -gt 5 ] || [ "$p" -lt 1 ] || [ "$p" -gt 65535 ]; then
      echo "setup: $ini names no usable ports ([ServerInfo] Port '$trv_port', [KDT105] IP '$galil')." >&2
      exit 1
    fi
  done
  if [ ! -x "$mockrig" ]; then
    echo "setup: $mockrig was not built." >&2
    exit 1
  fi
  # A port held by another program would leave mockrig without that peer, and the main program
  # would talk to the stranger instead.
  for p in "$trv_port" "$galil_port"; do
    if port_listens "$p"; then
      echo "setup: port $p is in use by another program; the main program is not started." >&2
      exit 1
    fi
  done
  local sim_ini=$build/tools/simulator/simulator.ini
  printf '[TRV]\nIP=127.0.0.1\nPort=%s\n\n[KDT105]\nIP=127.0.0.1\nPort=%s\n' "$trv_port" "$galil_port" > "$sim_ini"
  # mockrig in a session of its own: a closed terminal's hang-up and ^C go to the main program,
  # which stops its exposure first, never to the machine it is still talking to. mockrig stops
  # only once the main program has ended.
  MOCKRIG_AUTOSTART=1 setsid "$mockrig" </dev/null &
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
  local waited=0
  until process_listens "$sim_pid" "$trv_port" && process_listens "$sim_pid" "$galil_port"; do
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      # mockrig ends by itself when a peer cannot listen (a port taken meanwhile) and says why.
      echo "setup: mockrig ended without listening on ports $trv_port and $galil_port; the main program is not started." >&2
      exit 1
    fi
    if [ "$waited" -ge 150 ]; then
      echo "setup: mockrig does not listen on ports $trv_port and $galil_port after 15 s; the main program is not started." >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  # The main program runs as a child the script waits for: SIGHUP, SIGINT and SIGTERM sent to the
  # script are handed to it, and the script goes on waiting until it has ended.
  "$travine" &
  travine_pid=$!
  local sig
  for sig in HUP INT TERM; do
    # shellcheck disable=SC2064
    trap "kill -s $sig $travine_pid 2>/dev/null || true" "$sig"
  done
  local rc
  while :; do
    rc=0
    wait "$travine_pid" || rc=$?
    kill -0 "$travine_pid" 2>/dev/null || break
  done
  trap - HUP INT TERM
  exit "$rc"
}

if [ "${TRAVINE_NO_BUILD:-0}" != 1 ]; then
  install_packages
  install_font_aliases
  configure_and_build
fi

case "$mode" in
  build)
    ;;
  test)
    test_env
    cd "$build"
    ctest -LE bench --output-on-failure -j "$jobs" --timeout 300
    ;;
  run)
    run_programs
    ;;
  segtool)
    # The segmentation tool makes its "db" and "log" folders beside itself.
    exec "$build/tools/segmentation/ZRGeomSeg"
    ;;
  *)
    echo "usage: bash scripts/setup.sh [test|run|build|segtool]" >&2
    exit 2
    ;;
esac
