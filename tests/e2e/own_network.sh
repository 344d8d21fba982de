#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only its loopback,
# so the fixed ports it opens (the monitor's 26557, the stream's 26560) never
# meet those of another copy running on the machine at the same time. Where
# a new namespace is not permitted (no root) it runs on the shared network,
# where one copy at a time can pass.
# Usage: own_network.sh COMMAND [ARGS...]
if [ $# -eq 0 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
    echo "Usage: own_network.sh COMMAND [ARGS...]   runs COMMAND on a loopback of its own"
    [ $# -eq 0 ] && exit 2
    exit 0
fi
if command -v ip >/dev/null && unshare -n true 2>/dev/null; then
    exec unshare -n bash -c 'ip link set lo up || exit 125; exec "$@"' own_network "$@"
fi
echo "own_network.sh: no network namespace here; running on the shared network" >&2
exec "$@"
