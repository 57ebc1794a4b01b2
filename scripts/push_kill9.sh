#!/usr/bin/env bash
# The push side's kill -9 run at full length: the program built for the tests is SIGKILLed five
# times (KILLS to change it) while its outbox drains to a fake cloud in the test process. ctest
# runs the same test with two kills.
#
#     scripts/push_kill9.sh build/bin/pkg_server_tests
set -euo pipefail
tests="${1:?usage: push_kill9.sh <pkg_server_tests binary>}"
KELMOR_PUSH_KILLS="${KILLS:-5}" QT_QPA_PLATFORM=offscreen exec "$tests" \
    --gtest_filter='PushKill9.EveryAnsweredWriteReachesTheCloudOnceAcrossKillsWhileDraining'
