# What `cmake --install` puts under the prefix, and the Debian package `cpack -G DEB` makes
# of it: the utility, korvcheck and korvpack in bin/, the stubs in KORV_INSTALL_STUBDIR (where korvpack
# looks for them first), the manual pages in share/man/man1.

install(TARGETS KorvUpdate korvcheck korvpack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS korvstub RUNTIME DESTINATION ${KORV_INSTALL_STUBDIR})
# The Windows stub comes from the cross-build; a tree without it still installs the rest.
install(FILES ${KORV_WIN_BUILD_DIR}/tools/korvstub.exe DESTINATION ${KORV_INSTALL_STUBDIR} OPTIONAL)

# Manual pages, compressed at build time as Debian ships them (-n: the same bytes each build).
find_program(KORV_GZIP gzip)
set(korv_man_pages)
foreach(page KorvUpdate.1 korvcheck.1 korvpack.1)
  set(source ${PROJECT_SOURCE_DIR}/doc/${page})
  if(KORV_GZIP)
    set(page_out ${PROJECT_BINARY_DIR}/doc/${page}.gz)
    add_custom_command(OUTPUT ${page_out}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/doc/${page}
      COMMAND ${KORV_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/${page}
      DEPENDS ${source} VERBATIM)
  else()
    set(page_out ${source})
  endif()
  list(APPEND korv_man_pages ${page_out})
endforeach()
add_custom_target(korv_man_pages ALL DEPENDS ${korv_man_pages})
install(FILES ${korv_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Whether `target` links a library whose name matches `pattern`, directly or through the
# targets it links.
function(korv_links_to target pattern out)
  set(queue ${target})
  set(seen)
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libraries ${current} ${property})
      foreach(library IN LISTS libraries)
        string(TOLOWER "${library}" lower)
        if(lower MATCHES "${pattern}")
          set(${out} TRUE PARENT_SCOPE)
          return()
        elseif(TARGET ${library})
          list(APPEND queue ${library})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

set(CPACK_PACKAGE_NAME korvupdate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware update utility for the KV5120M ADSL modem")
set(CPACK_PACKAGE_DESCRIPTION
  "KorvUpdate updates the firmware and configuration files of the KV5120M ADSL modem on\n"
  "card-payment lines over FTP, from an update package beside it, in a terminal dialog.\n"
  "korvpack makes update packages for this utility and for its Windows build.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(KORV_PACKAGE_MAINTAINER "KorvUpdate maintainers <maintainers@korvupdate.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps names every shared library the programs load, with its minimum version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Windows packages' cabinets are read with libmspack: declared by name until the build links it.
# Package signatures are checked with OpenSSL's libcrypto, which Debian ships in libssl3.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3")
korv_links_to(KorvUpdate "mspack" korv_links_mspack)
if(NOT korv_links_mspack)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libmspack0")
endif()
set(CPACK_GENERATOR DEB)
include(CPack)
