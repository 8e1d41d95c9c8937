#!/usr/bin/env bash
# tools/e2e-ns.sh <command> [args…]: runs a command in network and mount
# namespaces of its own, so end-to-end runs from several checkouts can go on at
# once: each binds the fixed fake-service port and its own debugging ports on a
# private loopback (the end-to-end run lock is per network namespace), and
# each has its own /tmp/.X11-unix. Virtual displays pick their number by the
# socket they can bind, and abstract sockets belong to the network namespace:
# with one shared /tmp/.X11-unix, a display :0 started in one run unlinked the
# socket file of the :0 of another. Nothing outside the machine is reachable
# from inside, as in the tests anyway. Needs root.
#   tools/e2e-ns.sh npx vitest run --config e2e/vitest.config.mjs e2e/desktop/quit.test.mjs
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: tools/e2e-ns.sh <command> [args…]" >&2; exit 2; }
mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
exec unshare --net --mount --propagation private bash -c '
  ip link set lo up
  mount -t tmpfs -o mode=1777 e2e-ns-x11 /tmp/.X11-unix
  exec "$@"' e2e-ns "$@"
