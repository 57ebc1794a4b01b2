#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the server need.
# Idempotent: does nothing when everything is present, and refreshes the package
# lists only when something has to be installed.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config ccache git clang-format clang-tidy
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-websockets-dev qt6-httpserver-dev
    qcoro-qt6-dev
    nlohmann-json3-dev
    libsqlite3-dev sqlite3
    libtcmalloc-minimal4
    libsimdjson-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth fonts-dejavu-core fonts-material-design-icons-iconfont
    # The process tests drive the real program's window on Xvfb through libxcb.
    libxcb1-dev
    # The close question's process test runs the window once more under a small window manager,
    # which frames it and closes it the way its close button does.
    openbox
    # The LAN server's throughput benchmarks load it with wrk.
    wrk
    libqrencode-dev libavahi-client-dev libcrypt-dev
    # The idempotency fingerprint hashes each write's body with libcrypto.
    libssl-dev
    # The QR card's test reads its screenshot back with zbarimg.
    zbar-tools
    # The real mDNS test starts a daemon of its own, with a system bus of its own, inside a
    # network namespace of its own (ip, unshare); nothing is announced on the machine's network.
    avahi-daemon avahi-utils dbus iproute2 util-linux
    openssl ca-certificates xdg-utils python3
    clang libclang-rt-14-dev
    chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
updated=0

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    $SUDO apt-get update -qq
    updated=1
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The metrics test checks our text with promtool. Only that one binary is taken out of the
# prometheus package: installing the package itself would also start a monitoring daemon.
if ! command -v promtool >/dev/null 2>&1; then
    echo "Installing: promtool (from the prometheus package)"
    if [ "$updated" -eq 0 ]; then $SUDO apt-get update -qq; fi
    work=$(mktemp -d)
    chmod 755 "$work"
    (cd "$work" && apt-get download -qq prometheus)
    dpkg-deb -x "$work"/prometheus_*.deb "$work/root"
    $SUDO install -m 755 "$work/root/usr/bin/promtool" /usr/local/bin/promtool
    rm -rf "$work"
fi
