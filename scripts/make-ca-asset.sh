#!/usr/bin/env bash
# Rebuilds assets/ca/isrg_roots.pem, the extra TLS trust roots compiled into the program, from
# the ISRG root certificates of Debian's ca-certificates package.
set -euo pipefail
cd "$(dirname "$0")/.."
src=/usr/share/ca-certificates/mozilla
out=assets/ca/isrg_roots.pem
mkdir -p "$(dirname "$out")"
{
    echo "# ISRG root certificates, trusted in addition to the system's roots."
    echo "# Made by scripts/make-ca-asset.sh from Debian's ca-certificates package."
    for name in ISRG_Root_X1 ISRG_Root_X2; do
        echo
        echo "# $(openssl x509 -in "$src/$name.crt" -noout -subject)"
        echo "# SHA-256 fingerprint: $(openssl x509 -in "$src/$name.crt" -noout -fingerprint -sha256 | cut -d= -f2)"
        openssl x509 -in "$src/$name.crt" -outform PEM
    done
} >"$out"
echo "wrote $out"
