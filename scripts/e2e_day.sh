#!/usr/bin/env bash
# The business day of tests/e2e/e2e_day.py with the programs of a build folder (build/ unless
# BUILD_DIR says otherwise); ctest runs its short form as E2E.Day. The long day:
#
#     scripts/e2e_day.sh --long
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BUILD_DIR:-$root/build}/bin"
exec python3 "$root/tests/e2e/e2e_day.py" --server "$bin/kelmor_server_under_test" \
    --cloud "$bin/kelmor_fake_cloud" --rahmat "$bin/kelmor_fake_rahmat" "$@"
