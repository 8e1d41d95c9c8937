#!/usr/bin/env bash
# Set-up, build and run on Debian 12.
#   tools/dev.sh run    install what is missing, build, start the desktop application
#   tools/dev.sh test   install what is missing, build, run every test
#   tools/dev.sh build  install what is missing and build (no start, no tests)
#   tools/dev.sh test-build  install what is missing and build what the tests
#                       run (no tests): then run single test files yourself
# Installs Debian packages only when absent and runs `npm ci` only when the
# lock file changed, so a re-run spends seconds on set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
MODE=${1:-run}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

PACKAGES=(
  g++ cmake make pkg-config git nodejs npm
  qt6-base-dev qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev libqt6webenginecore6-bin
  qt6-translations-l10n  # Qt's Chinese catalogs: its file dialogs and message boxes in Chinese
  libqt6opengl6-dev nlohmann-json3-dev libgtest-dev libvips-dev libsodium-dev
  minisign  # the test set-up's update keys and signatures
  xvfb xauth chromium zip unzip xdg-utils xclip
  clang libclang-rt-14-dev
  imagemagick  # only the thumbnail benchmark compares against its convert
  fonts-noto-cjk xdotool
  openbox wmctrl x11-utils x11-xserver-utils trayer  # window, tray and close tests under Xvfb
  x11-apps  # xwd: screenshots of the native child views in the web-view tests
  openssl  # test certificates for the browser edition's second (https) origin
  dunst dbus-daemon dbus-bin  # desktop notification tests: a private bus, a notification server, dbus-monitor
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

# The test tools need Node.js 20.19+, 22.13+ or 24+ (vitest, vite, jsdom);
# Debian 12 carries 18. When the node on PATH is older, a fixed Node.js and npm
# from the npm registry go into .tools/node, checked against the digests
# below, and every command of this script runs with .tools/node/bin first on
# its PATH. The machine's own node is left alone.
NODE_VERSION=22.23.5
NPM_VERSION=10.9.11
NODE_SHA512_x64=sha512-3jhC+wcoWxKZxcRqF2sUSl0c9HEXFnur/nuIPx6O6CWKV0jOUWQm7Htw5SuXqqlMCEhi0cJqybFPEb5hhcBiMw==
NODE_SHA512_arm64=sha512-e1LOUGKVruPGuLVutn8+Cgm5pI1APm4Kvh+zbb/qe/ZpD9s+TQby5iUgZOWmPpbSKpj0Td8DP1N0NEnXasHizg==
NPM_SHA512=sha512-PakPh1DVnNuaxWehZ9dDQcvBAmpJq7knHiDWKGSxT58V11cDVCZzLh2N+pjMUaT2aKbjzfpbgtc8MXMegN7IjA==
TOOLS_NODE=$ROOT/.tools/node

# node_fits <node>: the version the tools need
node_fits() {
  "$1" -e 'const [a, b] = process.versions.node.split(".").map(Number);
    process.exit((a === 20 && b >= 19) || (a === 22 && b >= 13) || a >= 24 ? 0 : 1)' 2>/dev/null
}

# fetch_package <name> <version> <sha512 integrity> <dir>: the package's
# tarball from the registry npm is set up for (through npm when it runs, else
# directly), kept only when its digest is the expected one
fetch_package() {
  local name=$1 version=$2 want=$3 dir=$4 file
  file="$dir/$name-$version.tgz"
  if ! (cd "$dir" && npm pack --silent "$name@$version" >/dev/null 2>&1) || [ ! -f "$file" ]; then
    local registry
    registry=$(npm config get registry 2>/dev/null || true)
    case "$registry" in https://*) ;; *) registry=https://registry.npmjs.org/ ;; esac
    node -e 'const [url, out] = process.argv.slice(1);
      fetch(url).then(async (r) => {
        if (!r.ok) throw new Error("HTTP " + r.status + " for " + url);
        require("fs").writeFileSync(out, Buffer.from(await r.arrayBuffer()));
      }).catch((e) => { console.error(String(e && e.message || e)); process.exit(1); });' \
      "${registry%/}/$name/-/$name-$version.tgz" "$file"
  fi
  local got
  got=$(node -e 'const c = require("crypto"), fs = require("fs");
    process.stdout.write("sha512-" + c.createHash("sha512").update(fs.readFileSync(process.argv[1])).digest("base64"));' "$file") || return 1
  if [ "$got" != "$want" ]; then
    echo "[dev] $name $version: the download does not match its digest; nothing installed" >&2
    return 1
  fi
}

ensure_node() {
  if command -v node >/dev/null && node_fits node && npm -v >/dev/null 2>&1; then return; fi
  if [ -x "$TOOLS_NODE/bin/node" ] && node_fits "$TOOLS_NODE/bin/node"; then
    export PATH="$TOOLS_NODE/bin:$PATH"
    return
  fi
  local arch sha
  case "$(uname -m)" in
    x86_64) arch=x64; sha=$NODE_SHA512_x64 ;;
    aarch64) arch=arm64; sha=$NODE_SHA512_arm64 ;;
    *) echo "[dev] Node.js $(node -v 2>/dev/null || echo '(none)') is too old and none can be fetched for $(uname -m): install Node.js 22 yourself" >&2; exit 1 ;;
  esac
  log "Node.js $(node -v 2>/dev/null || echo '(none)') is too old for the test tools: fetching Node.js $NODE_VERSION and npm $NPM_VERSION into .tools/node"
  local tmp
  tmp=$(mktemp -d "$ROOT/.tools.tmp-XXXXXX")
  if ! unpack_node "$tmp" "$arch" "$sha"; then
    rm -rf "$tmp"
    echo "[dev] could not set up Node.js $NODE_VERSION: install Node.js 22 yourself" >&2
    exit 1
  fi
  mkdir -p "$ROOT/.tools"
  rm -rf "$TOOLS_NODE"
  mv "$tmp/node" "$TOOLS_NODE"
  rm -rf "$tmp"
  export PATH="$TOOLS_NODE/bin:$PATH"
  log "using Node.js $(node -v) and npm $(npm -v) from .tools/node"
}

# unpack_node <dir> <arch> <sha512>: Node.js and npm laid out as in Node.js's
# own archives (bin/node, lib/node_modules/npm, bin/npm, bin/npx) in <dir>/node
unpack_node() {
  local tmp=$1 arch=$2 sha=$3
  fetch_package "node-linux-$arch" "$NODE_VERSION" "$sha" "$tmp" || return 1
  fetch_package npm "$NPM_VERSION" "$NPM_SHA512" "$tmp" || return 1
  mkdir -p "$tmp/node/bin" "$tmp/node/lib/node_modules" "$tmp/x" || return 1
  tar -xzf "$tmp/node-linux-$arch-$NODE_VERSION.tgz" -C "$tmp/x" || return 1
  mv "$tmp/x/package/bin/node" "$tmp/node/bin/node" || return 1
  tar -xzf "$tmp/npm-$NPM_VERSION.tgz" -C "$tmp/node/lib/node_modules" || return 1
  mv "$tmp/node/lib/node_modules/package" "$tmp/node/lib/node_modules/npm" || return 1
  ln -s ../lib/node_modules/npm/bin/npm-cli.js "$tmp/node/bin/npm" || return 1
  ln -s ../lib/node_modules/npm/bin/npx-cli.js "$tmp/node/bin/npx" || return 1
  node_fits "$tmp/node/bin/node"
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

# The test program's update key pair (minisign, no password), made once under
# build/test-keys: outside the tracked files, never in the shipped program.
make_test_keys() {
  local dir=$ROOT/build/test-keys
  if [ ! -f "$dir/update.pub" ] || [ ! -f "$dir/update.key" ]; then
    mkdir -p "$dir"
    chmod 700 "$dir"
    rm -f "$dir/update.pub" "$dir/update.key"
    minisign -G -W -p "$dir/update.pub" -s "$dir/update.key" >/dev/null
  fi
}

# The builds the tests run: the host logic under AddressSanitizer and UBSan
# for its unit tests; the release application for the end-to-end tests, with
# orvelle-test beside it (its remote addresses, plugin market and update feed,
# on the loopback fakes, and the update key of the test set-up, made once,
# outside the tracked files).
build_for_tests() {
  build_host build/host-debug -DCMAKE_BUILD_TYPE=Debug -DORVELLE_SANITIZE=ON -DORVELLE_SHELL=OFF -DORVELLE_TESTS=ON
  make_test_keys
  build_host build/host-release -DCMAKE_BUILD_TYPE=Release -DORVELLE_TESTS=OFF -DORVELLE_TEST_ENDPOINTS=ON -DORVELLE_SHELL_TESTS=ON
}

# The end-to-end files in two shards side by side. Much of an end-to-end
# case waits (a page's timers, a process starting, a file system), so on a
# two-core machine two shards end well before one run of every file would.
# Each shard runs in network and mount namespaces of its own
# (tools/e2e-ns.sh): its own fake-service port, displays and mounts. Where
# such namespaces cannot be made, or QLM_E2E_SHARDS=1, the files run in one
# go as before.
run_e2e() {
  local n=${QLM_E2E_SHARDS:-2}
  if [ "$n" -le 1 ] || ! unshare --net --mount true 2>/dev/null; then
    log "end-to-end files in one run"
    npx vitest run --config e2e/vitest.config.mjs "$@"
    return
  fi
  local i p st=0 pids=()
  log "end-to-end files in $n shards side by side"
  for i in $(seq 1 "$n"); do
    ( set -o pipefail
      tools/e2e-ns.sh npx vitest run --config e2e/vitest.config.mjs --shard="$i/$n" "$@" 2>&1 | sed -u "s|^|[e2e $i/$n] |" ) &
    pids+=("$!")
  done
  for p in "${pids[@]}"; do wait "$p" || st=1; done
  return "$st"
}

# build_host <dir> <cmake args...>
build_host() {
  local dir=$1; shift
  cmake -S host -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
}

install_packages
ensure_node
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
  test-build)
    build_for_tests
    ;;
  test)
    build_for_tests
    export QLM_APP_TEST_BIN="$ROOT/build/host-release/shell/orvelle-test"
    status=0
    log "host unit tests"
    ctest --test-dir build/host-debug --output-on-failure -j"$JOBS" || status=1
    log "shell widget tests (offscreen)"
    ctest --test-dir build/host-release --output-on-failure -j"$JOBS" || status=1
    log "fuzz targets, a short run of each (tools/fuzz.sh run for the long one)"
    tools/fuzz.sh smoke 10000 || status=1
    log "globals map (who publishes and who reads each QLM global)"
    node tools/globals-map.mjs || status=1
    log "page unit tests"
    npx vitest run || status=1
    log "end-to-end tests (browser edition and desktop)"
    QLM_APP_BIN="$ROOT/build/host-release/shell/orvelle" run_e2e || status=1
    exit $status
    ;;
  *) echo "usage: tools/dev.sh run|test|build|test-build" >&2; exit 2 ;;
esac
