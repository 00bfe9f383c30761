#!/usr/bin/env bash
# Installs what the project needs on Debian 12, builds it, and then either runs the tests or
# starts the programs on the simulator.
#
#   bash scripts/setup.sh test    install, build, run every test (what CI runs)
#   bash scripts/setup.sh run     install, build, start the simulator and the main program
#   bash scripts/setup.sh build   install and build only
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

install_packages
install_font_aliases
configure_and_build

case "$mode" in
  build)
    ;;
  test)
    test_env
    cd "$build"
    ctest -LE bench --output-on-failure -j "$jobs" --timeout 300
    ;;
  run)
    if [ -x "$build/tools/simulator/mockrig" ]; then
      MOCKRIG_AUTOSTART=1 "$build/tools/simulator/mockrig" &
      sim=$!
      trap 'kill $sim 2>/dev/null || true' EXIT
    fi
    if [ -x "$build/app/Travine" ]; then
      "$build/app/Travine"
    elif [ -n "${sim:-}" ]; then
      echo "setup: the main program is not built yet; the simulator runs until its window is closed."
      wait "$sim"
    else
      echo "setup: no program is built yet: the run command starts the simulator and the main program once they exist." >&2
      exit 1
    fi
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
