#!/usr/bin/env bash
# Runs a test program with the Windows utility's Wine prefix on a private X display.
# Usage: run.sh WINE_DIR PROGRAM.py ARGS...   (the arguments go on to the program)
# The prefix is WINE_DIR/N, N the "wine" slot ctest gave the test (resource groups), else 1;
# the run holds it locked, as the program's work folder lies inside it.
# The X server picks a free display itself and tells its number (-displayfd), so tests
# running at the same time never race for one; only this run's cookie opens it.
set -euo pipefail
slot=1
if [ -n "${CTEST_RESOURCE_GROUP_0_WINE:-}" ]; then  # "id:2,slots:1"
    slot=${CTEST_RESOURCE_GROUP_0_WINE#id:}
    slot=${slot%%,*}
fi
export KORV_WINE_DIR=$1/$slot
program=$2
shift 2
mkdir -p "$KORV_WINE_DIR"
exec 8>"$KORV_WINE_DIR/.in-use"
flock -w 900 8 || { echo "the Wine prefix $KORV_WINE_DIR stayed busy" >&2; exit 1; }
. "$(cd "$(dirname "$0")" && pwd)/env.sh"
korv_wine_prefix
# Leave no wineserver of this prefix from an earlier, killed run, and wait until it is gone:
# a program started meanwhile would join the dying one, on the earlier run's X display.
timeout 30 wineserver -k 2>/dev/null || true
timeout 30 wineserver -w 2>/dev/null || true

x=$(mktemp -d "${TMPDIR:-/tmp}/korv-x.XXXXXX")
xvfb=""
finish() {
    [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true; }
    rm -rf "$x"
}
trap finish EXIT
export XAUTHORITY=$x/auth
cookie=$(mcookie)
: >"$XAUTHORITY"
# The server reads every cookie of the file, whatever display it names.
xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
# -noreset: by default the server resets whenever its last client leaves, and a client that
# connects meanwhile is dropped. The tests' many short xdotool calls made such resets all the
# time before Wine held a connection, and a Wine program that met one could not open the
# display: it ended at once, with no window ("no driver could be loaded").
Xvfb -displayfd 3 -auth "$XAUTHORITY" -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$x/display" >"$x/log" 2>&1 &
xvfb=$!
for _ in $(seq 300); do
    [ -s "$x/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
done
[ -s "$x/display" ] || { echo "Xvfb did not start: $(tail -3 "$x/log")" >&2; exit 1; }
export DISPLAY=:$(head -1 "$x/display")
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"

status=0
timeout 300 /usr/bin/python3 "$program" "$@" || status=$?
timeout 30 wineserver -k 2>/dev/null || true
timeout 30 wineserver -w 2>/dev/null || true
exit $status
