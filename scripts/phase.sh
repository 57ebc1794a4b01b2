#!/usr/bin/env bash
# phase.sh <name> <command...>: runs the command and, when KELMOR_PHASE_LOG names a file, adds
# a line "<name><TAB><seconds><TAB><exit status>" to it. The steps of `make test` run through it,
# so that .ci/run can show where the time went.
name=$1
shift
start=$(date +%s)
"$@"
status=$?
if [ -n "${KELMOR_PHASE_LOG:-}" ]; then
    printf '%s\t%s\t%s\n' "$name" "$(($(date +%s) - start))" "$status" >>"$KELMOR_PHASE_LOG"
fi
exit "$status"
