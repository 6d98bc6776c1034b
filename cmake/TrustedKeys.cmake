# Writes the C++ source of TrustedKeys(): the public keys of the PEM files in KEYS
# ('|'-separated) as lower-case hex of their SubjectPublicKeyInfo DER, and beside it (or
# alone, without OUT) FINGERPRINTS, their fingerprints as korvpack prints them
# ("SHA256:" and the SHA-256 of the DER), one a line, for scripts/release-win. Run as
#   cmake -DKEYS=a.pem|b.pem -DOUT=keys.cpp -DFINGERPRINTS=keys.txt -DOPENSSL=/usr/bin/openssl -P TrustedKeys.cmake
# Only P-256 public keys are taken: anything else stops the build with its reason.
string(REPLACE "|" ";" keys "${KEYS}")
set(entries "")
set(fingerprints "")
foreach(pem IN LISTS keys)
  if(pem STREQUAL "")
    continue()
  endif()
  if(NOT EXISTS "${pem}" OR IS_DIRECTORY "${pem}")
    message(FATAL_ERROR "KORV_TRUSTED_KEYS: ${pem} does not exist (give the public key files' full paths, ';' between them)")
  endif()
  set(der "${FINGERPRINTS}.key.der")
  execute_process(COMMAND "${OPENSSL}" pkey -pubin -in "${pem}" -outform DER -out "${der}"
    RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "KORV_TRUSTED_KEYS: ${pem} is not a PEM public key: ${error}")
  endif()
  file(READ "${der}" hex HEX)
  file(SHA256 "${der}" sum)
  file(REMOVE "${der}")
  string(LENGTH "${hex}" length)
  if(NOT hex MATCHES "^3059301306072a8648ce3d020106082a8648ce3d03010703420004" OR NOT length EQUAL 182)
    message(FATAL_ERROR "KORV_TRUSTED_KEYS: ${pem} is not an ECDSA P-256 public key")
  endif()
  string(APPEND entries "        \"${hex}\",\n")
  string(APPEND fingerprints "SHA256:${sum}\n")
endforeach()
# Unchanged keys leave the files as they are, so nothing is rebuilt for them.
function(korv_write_if_different file content)
  file(WRITE "${file}.new" "${content}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${file}.new" "${file}")
  file(REMOVE "${file}.new")
endfunction()
korv_write_if_different("${FINGERPRINTS}" "${fingerprints}")
if(NOT OUT)
  return()
endif()
korv_write_if_different("${OUT}" "// Made by cmake/TrustedKeys.cmake; do not edit.
#include \"PackageTrust.h\"

namespace korv {

const std::vector<std::string>& TrustedKeys() {
    static const std::vector<std::string> keys = {
${entries}    };
    return keys;
}

}  // namespace korv
")
