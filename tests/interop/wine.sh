#!/usr/bin/env bash
# Runs interop_test.py with the Wine environment of tests/wine on a private X display.
# Usage: wine.sh WINE_DIR ARGS...   (the arguments go on to interop_test.py)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export KORV_WINE_DIR=$1
shift
. "$here/../wine/env.sh"
korv_wine_prefix
# Leave no wineserver of this prefix from an earlier, killed run.
timeout 30 wineserver -k 2>/dev/null || true
status=0
timeout 300 xvfb-run -a -s '-screen 0 1024x768x24 -nolisten tcp' \
    /usr/bin/python3 "$here/interop_test.py" "$@" || status=$?
timeout 30 wineserver -k 2>/dev/null || true
exit $status
