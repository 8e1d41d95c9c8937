#!/usr/bin/env bash
# Set-up, build and run on Debian 12.
#   tools/dev.sh run    install what is missing, build, start the desktop application
#   tools/dev.sh test   install what is missing, build, run every test
#   tools/dev.sh build  install what is missing and build (no start, no tests)
# Installs Debian packages only when absent and runs `npm ci` only when the
# lock file changed, so a re-run spends seconds on set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
MODE=${1:-run}
JOBS=$(nproc 2>/dev/null || echo 2)

PACKAGES=(
  g++ cmake make pkg-config git nodejs npm
  qt6-base-dev qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev libqt6webenginecore6-bin
  libqt6opengl6-dev nlohmann-json3-dev libgtest-dev libvips-dev libsodium-dev
  xvfb xauth chromium zip unzip xdg-utils xclip
  clang libclang-rt-14-dev
  fonts-noto-cjk
)

log() { printf '[dev] %s\n' "$*"; }

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # A newer Node.js may already be on the machine without Debian's package.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
  fi
  local want=()
  for p in "${missing[@]}"; do [ -n "$p" ] && want+=("$p"); done
  if [ ${#want[@]} -gt 0 ]; then
    log "installing: ${want[*]}"
    local SUDO=
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${want[@]}"
  fi
}

install_node_modules() {
  local stamp=node_modules/.qlm-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    log "npm ci"
    npm ci --no-audit --no-fund
    cp package-lock.json "$stamp"
  fi
}

build_ui() { node tools/build-ui.mjs; }

# build_host <dir> <cmake args...>
build_host() {
  local dir=$1; shift
  cmake -S host -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
}

install_packages
install_node_modules
build_ui

case "$MODE" in
  run)
    build_host build/host-release -DCMAKE_BUILD_TYPE=Release -DORVELLE_TESTS=OFF
    if [ "$(id -u)" -eq 0 ]; then
      # Chromium's sandbox cannot run as root; a normal user keeps it on.
      log "running as root: the web engine's sandbox is switched off"
      export QTWEBENGINE_DISABLE_SANDBOX=1
    fi
    log "starting build/host-release/shell/orvelle"
    exec build/host-release/shell/orvelle
    ;;
  build)
    build_host build/host-release -DCMAKE_BUILD_TYPE=Release -DORVELLE_TESTS=OFF
    ;;
  test)
    # Host logic under AddressSanitizer and UBSan for its unit tests; the
    # release application for the end-to-end tests.
    build_host build/host-debug -DCMAKE_BUILD_TYPE=Debug -DORVELLE_SANITIZE=ON -DORVELLE_SHELL=OFF -DORVELLE_TESTS=ON
    build_host build/host-release -DCMAKE_BUILD_TYPE=Release -DORVELLE_TESTS=OFF
    status=0
    log "host unit tests"
    ctest --test-dir build/host-debug --output-on-failure -j"$JOBS" || status=1
    log "fuzz targets, a short run of each (tools/fuzz.sh run for the long one)"
    tools/fuzz.sh smoke 10000 || status=1
    log "globals map (who publishes and who reads each QLM global)"
    node tools/globals-map.mjs || status=1
    log "page unit tests"
    npx vitest run || status=1
    log "end-to-end tests (browser edition and desktop)"
    QLM_APP_BIN="$ROOT/build/host-release/shell/orvelle" npx vitest run --config e2e/vitest.config.mjs || status=1
    exit $status
    ;;
  *) echo "usage: tools/dev.sh run|test|build" >&2; exit 2 ;;
esac
