# Writes the C++ source of TrustedKeys(): the public keys of the PEM files in KEYS
# ('|'-separated) as lower-case hex of their SubjectPublicKeyInfo DER. Run as
#   cmake -DKEYS=a.pem|b.pem -DOUT=keys.cpp -DOPENSSL=/usr/bin/openssl -P TrustedKeys.cmake
# Only P-256 public keys are taken: anything else stops the build with its reason.
string(REPLACE "|" ";" keys "${KEYS}")
set(entries "")
foreach(pem IN LISTS keys)
  if(pem STREQUAL "")
    continue()
  endif()
  if(NOT EXISTS "${pem}" OR IS_DIRECTORY "${pem}")
    message(FATAL_ERROR "KORV_TRUSTED_KEYS: ${pem} does not exist (give the public key files' full paths, '|' between them)")
  endif()
  set(der "${OUT}.key.der")
  execute_process(COMMAND "${OPENSSL}" pkey -pubin -in "${pem}" -outform DER -out "${der}"
    RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "KORV_TRUSTED_KEYS: ${pem} is not a PEM public key: ${error}")
  endif()
  file(READ "${der}" hex HEX)
  file(REMOVE "${der}")
  string(LENGTH "${hex}" length)
  if(NOT hex MATCHES "^3059301306072a8648ce3d020106082a8648ce3d03010703420004" OR NOT length EQUAL 182)
    message(FATAL_ERROR "KORV_TRUSTED_KEYS: ${pem} is not an ECDSA P-256 public key")
  endif()
  string(APPEND entries "        \"${hex}\",\n")
endforeach()
file(WRITE "${OUT}.new" "// Made by cmake/TrustedKeys.cmake; do not edit.
#include \"PackageTrust.h\"

namespace korv {

const std::vector<std::string>& TrustedKeys() {
    static const std::vector<std::string> keys = {
${entries}    };
    return keys;
}

}  // namespace korv
")
# Unchanged keys leave the source as it is, so nothing is rebuilt for them.
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUT}.new" "${OUT}")
file(REMOVE "${OUT}.new")
