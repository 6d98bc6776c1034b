# Authenticode signing of Windows executables with osslsigncode (SHA-256), from the
# environment:
#   KORV_SIGN_CERT and KORV_SIGN_KEY   a PEM certificate chain and its private key, or
#   KORV_SIGN_PKCS12                   a PKCS#12 file with both;
#   KORV_SIGN_PASSWORD                 the password of the key or of the PKCS#12 file, if any;
#   KORV_SIGN_TIMESTAMP_URL            a time-stamp server (RFC 3161); none unless set;
#   KORV_SIGN_CAFILE                   the certificates a new signature is verified against
#                                      (default: the system's).
# korv_sign_check fails with one line on a half-given setting; korv_signing says whether a
# certificate is given; korv_sign FILE NAME signs FILE in place and verifies the signature
# (NAME: the file as messages name it).

korv_signing() { [ -n "${KORV_SIGN_CERT:-}${KORV_SIGN_KEY:-}${KORV_SIGN_PKCS12:-}" ]; }

korv_sign_check() {
    local file
    if [ -n "${KORV_SIGN_PKCS12:-}" ] && [ -n "${KORV_SIGN_CERT:-}${KORV_SIGN_KEY:-}" ]; then
        echo "give KORV_SIGN_PKCS12, or KORV_SIGN_CERT and KORV_SIGN_KEY, not both" >&2
        return 1
    fi
    if [ -z "${KORV_SIGN_PKCS12:-}" ] && korv_signing && { [ -z "${KORV_SIGN_CERT:-}" ] || [ -z "${KORV_SIGN_KEY:-}" ]; }; then
        echo "KORV_SIGN_CERT and KORV_SIGN_KEY go together: give both" >&2
        return 1
    fi
    for file in ${KORV_SIGN_CERT:+"$KORV_SIGN_CERT"} ${KORV_SIGN_KEY:+"$KORV_SIGN_KEY"} \
        ${KORV_SIGN_PKCS12:+"$KORV_SIGN_PKCS12"} ${KORV_SIGN_CAFILE:+"$KORV_SIGN_CAFILE"}; do
        [ -r "$file" ] || { echo "cannot read $file" >&2; return 1; }
    done
}

korv_sign() {
    local file=$1 name=$2 signed=$1.signing output
    local args=(sign -h sha256 -n "$(basename "$file" .exe)" -in "$file" -out "$signed")
    if [ -n "${KORV_SIGN_PKCS12:-}" ]; then
        args+=(-pkcs12 "$KORV_SIGN_PKCS12")
    else
        args+=(-certs "$KORV_SIGN_CERT" -key "$KORV_SIGN_KEY")
    fi
    # The password goes through a pipe, never on a command line others can read.
    [ -z "${KORV_SIGN_PASSWORD+set}" ] || args+=(-readpass /dev/stdin)
    [ -z "${KORV_SIGN_TIMESTAMP_URL:-}" ] || args+=(-ts "$KORV_SIGN_TIMESTAMP_URL")
    rm -f "$signed"
    if ! output=$(printf '%s' "${KORV_SIGN_PASSWORD:-}" | osslsigncode "${args[@]}" 2>&1); then
        rm -f "$signed"
        echo "cannot sign $name: $(printf '%s\n' "$output" | grep -v -x -e Failed -e Succeeded -e '' | head -n 1)" >&2
        return 1
    fi
    if ! output=$(osslsigncode verify ${KORV_SIGN_CAFILE:+-CAfile "$KORV_SIGN_CAFILE"} -in "$signed" 2>&1); then
        rm -f "$signed"
        local against="the system's certificates"
        [ -z "${KORV_SIGN_CAFILE:-}" ] || against=$KORV_SIGN_CAFILE
        echo "the signature of $name does not verify against $against:" \
            "$(printf '%s\n' "$output" | grep -m 1 -i 'error' || true)" >&2
        return 1
    fi
    mv "$signed" "$file"
}
