#!/usr/bin/env bash
# Runs a command inside a network namespace of its own, for tests that change or announce on a
# network: a veth pair (kelmor0 169.254.21.1/16 <-> kelmor1) and loopback, nothing that reaches
# the machine's own network. With --avahi it also starts a D-Bus system bus and an Avahi daemon
# that live only in the namespace (their sockets on private mounts of /run/dbus and
# /run/avahi-daemon). Everything started here ends with the command.
#
# Usage: netns-sandbox.sh [--avahi] -- COMMAND [ARG...]
# Exit status: the command's, or 77 (with a line "SKIP: <reason>") when no sandbox can be made.
set -euo pipefail

avahi=0
while [ $# -gt 0 ]; do
    case "$1" in
        --avahi) avahi=1; shift ;;
        --) shift; break ;;
        *) echo "netns-sandbox.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

skip() { echo "SKIP: $*"; exit 77; }

if [ -z "${KELMOR_NETNS_SANDBOX_INSIDE:-}" ]; then
    [ "$(id -u)" -eq 0 ] || skip "making a network namespace needs root"
    command -v unshare >/dev/null || skip "unshare is not installed"
    command -v ip >/dev/null || skip "ip (iproute2) is not installed"
    # A PID namespace too: when this script ends, the kernel ends every process started in it.
    unshare --mount --net --pid --fork --mount-proc true 2>/dev/null \
        || skip "unshare could not make the namespaces (a container without the rights?)"
    export KELMOR_NETNS_SANDBOX_INSIDE=1
    args=()
    if [ "$avahi" -eq 1 ]; then args+=(--avahi); fi
    exec unshare --mount --net --pid --fork --mount-proc bash "$0" "${args[@]}" -- "$@"
fi

ip link set lo up
ip link add kelmor0 type veth peer name kelmor1 || skip "no veth links in this kernel"
ip link set kelmor0 multicast on up
ip link set kelmor1 multicast on up
ip addr add 169.254.21.1/16 dev kelmor0

if [ "$avahi" -eq 1 ]; then
    command -v dbus-daemon >/dev/null || skip "dbus-daemon is not installed"
    command -v avahi-daemon >/dev/null || skip "avahi-daemon is not installed"
    mkdir -p /run/dbus /run/avahi-daemon
    mount -t tmpfs tmpfs /run/dbus
    mount -t tmpfs tmpfs /run/avahi-daemon
    dbus-daemon --system --fork || skip "the D-Bus system bus did not start"
    avahi-daemon --daemonize --no-drop-root --no-chroot || skip "avahi-daemon did not start"
    for _ in $(seq 1 50); do
        avahi-daemon --check 2>/dev/null && break
        sleep 0.1
    done
    avahi-daemon --check 2>/dev/null || skip "avahi-daemon did not come up"
fi

set +e
"$@"
status=$?
exit $status
