#!/usr/bin/env bash
# tools/e2e-ns.sh <command> [args…]: runs a command in a network namespace of
# its own with only a loopback, so end-to-end runs from several checkouts can
# each bind the fixed fake-service port and their own debugging ports at once
# (the end-to-end run lock is per namespace). Nothing outside the machine is
# reachable from inside, as in the tests anyway. Needs root.
#   tools/e2e-ns.sh npx vitest run --config e2e/vitest.config.mjs e2e/desktop/quit.test.mjs
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: tools/e2e-ns.sh <command> [args…]" >&2; exit 2; }
exec unshare --net bash -c 'ip link set lo up && exec "$@"' e2e-ns "$@"
