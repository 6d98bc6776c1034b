#!/usr/bin/env bash
# The same work as one update, with standard tools: unzip the package, the same 17 FTP
# operations with curl on one connection in active mode, cmp of the read-back image.
# Usage: baseline.sh PACKAGE WORKDIR PORT NETRC [ftp-only|ftp-ops]
# ftp-only: the curl invocation alone. ftp-ops: the same, printing each transfer's own
# time in seconds, one a line, the login alone first (the operations without start-up
# and login, as KorvUpdate's FTP part is timed after its login).
set -euo pipefail
package=$1 work=$2 port=$3 netrc=$4 part=${5:-all}
url=ftp://127.0.0.1:$port
set_file=$work/SetFile

if [ "$part" = all ]; then
    rm -rf "$work" && mkdir -p "$set_file"
    # unzip warns about the stub in front of the archive (exit 1) but extracts everything.
    unzip -q -o "$package" -d "$set_file" || [ $? -eq 1 ]
fi

common=(-s -S --netrc-file "$netrc" --ftp-port - --disable-eprt --ftp-method nocwd)
args=()
if [ "$part" = ftp-ops ]; then
    common+=(-w '%{time_total}\n')
    args=("${common[@]}" -I "$url/" --next)
fi
args+=("${common[@]}" -I -Q '*DELE config.reg.bak' -Q '*DELE SERVER2.PEM' -Q '*DELE server.key'
       -Q '*DELE server.pem' "$url/")
for pair in REVISION.TXT:REVISION.TXT vxworks.z:vxworks.z config.reg:config.reg dll.reg:dll.reg \
            modem.cfg:modem.cfg factory.reg:factory.reg SERVER2.PEM:%5CSERVER2.PEM \
            homemain.hkv:%5Cdoc%5Chomemain.hkv system.hkv:%5Cdoc%5Csystem.hkv korv.hkv:%5Cdoc%5Ckorv.hkv; do
    args+=(--next "${common[@]}" -T "$set_file/${pair%%:*}" "$url/${pair#*:}")
done
args+=(--next "${common[@]}" -o "$work/vxworks.z" "$url/vxworks.z")
if [ "$part" = ftp-ops ]; then
    curl "${args[@]}" | grep -E '^[0-9]+\.[0-9]+$'
else
    curl "${args[@]}" >/dev/null
fi

[ "$part" != all ] || cmp -s "$set_file/vxworks.z" "$work/vxworks.z"
