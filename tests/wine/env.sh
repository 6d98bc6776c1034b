# Wine environment for the Windows tests: a prefix outside the source tree, Korean code
# page, Korean fonts. Source it in a subshell (it switches the locale to Korean), then call
# korv_wine_prefix once before running programs. Needs KORV_WINE_DIR (a folder inside the
# build directory). Wine's own messages stay off unless WINEDEBUG is set.

: "${KORV_WINE_DIR:?KORV_WINE_DIR must name a folder for the Wine prefix}"
export WINEPREFIX="$KORV_WINE_DIR/prefix"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
# Without the ko_KR locale Wine silently runs with code page 1252.
export LOCPATH="$KORV_WINE_DIR/locale"
unset LC_ALL LC_CTYPE LC_MESSAGES
{ export LANG=ko_KR.UTF-8; } 2>/dev/null
# Traffic to the simulated modem only; no proxy may take it elsewhere.
unset http_proxy https_proxy ftp_proxy all_proxy HTTP_PROXY HTTPS_PROXY FTP_PROXY ALL_PROXY
export no_proxy='*'

# Creates the locale and the prefix once; later calls return at once.
korv_wine_prefix() {
    mkdir -p "$KORV_WINE_DIR"
    (
        flock -w 600 9 || { echo "Wine prefix lock timed out" >&2; exit 1; }
        if [ ! -d "$LOCPATH/ko_KR.UTF-8" ]; then
            mkdir -p "$LOCPATH"
            localedef -i ko_KR -f UTF-8 "$LOCPATH/ko_KR.UTF-8" 2>/dev/null ||
                [ -d "$LOCPATH/ko_KR.UTF-8" ] || { echo "localedef ko_KR failed" >&2; exit 1; }
        fi
        [ -f "$WINEPREFIX/.korv-ready" ] && exit 0
        rm -rf "$WINEPREFIX"
        timeout 300 wine wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
        local reg="$KORV_WINE_DIR/korean-fonts.reg"
        # Version 5 files are UTF-16, so the Korean face name survives the import.
        iconv -f UTF-8 -t UTF-16 >"$reg" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]
"Tahoma"="NanumGothic"
"MS Shell Dlg"="NanumGothic"
"MS Shell Dlg 2"="NanumGothic"

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Gulim"="NanumGothic"
"굴림"="NanumGothic"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Decorated"="N"
REG
        timeout 120 wine regedit /S "$(winepath -w "$reg" 2>/dev/null)" >/dev/null 2>&1 ||
            { echo "regedit import failed" >&2; exit 1; }
        timeout 120 wineserver -w
        touch "$WINEPREFIX/.korv-ready"
    ) 9>"$KORV_WINE_DIR/.lock"
}
