#!/usr/bin/env bash
# start PREFIX PROGRAM: makes the tests' wine prefix if need be, starts a wineserver that
# outlives each program and has wine start its helper processes once, by running PROGRAM,
# all with their standard streams on /dev/null: a helper started by a test's program would
# keep that test's pipes open and the test would wait for ever.
# stop PREFIX: ends that wineserver and its helpers.
set -euo pipefail
action=$1
# The locale as the programs run with it (see run_windows.sh.in).
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' LC_ALL=C.UTF-8
case $action in
  start)
    mkdir -p "$WINEPREFIX"
    # Up to a minute without a client, in case the stop step never runs.
    wineserver -p60 </dev/null >/dev/null 2>&1
    # The warm-up ends with the program's status for a missing argument: only a hang fails.
    timeout 300 wine "$3" </dev/null >/dev/null 2>&1 || [[ $? -ne 124 ]]
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start PREFIX PROGRAM | stop PREFIX" >&2
    exit 2
    ;;
esac
