#!/usr/bin/env bash
# Runs a test program with the Windows utility's Wine prefix on a private X display.
# Usage: run.sh WINE_DIR PROGRAM.py ARGS...   (the arguments go on to the program)
set -euo pipefail
export KORV_WINE_DIR=$1
program=$2
shift 2
. "$(cd "$(dirname "$0")" && pwd)/env.sh"
korv_wine_prefix
# Leave no wineserver of this prefix from an earlier, killed run.
timeout 30 wineserver -k 2>/dev/null || true
status=0
timeout 300 xvfb-run -a -s '-screen 0 1024x768x24 -nolisten tcp' \
    /usr/bin/python3 "$program" "$@" || status=$?
timeout 30 wineserver -k 2>/dev/null || true
exit $status
