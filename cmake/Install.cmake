# What `cmake --install` puts under the prefix, and the Debian package `cpack -G DEB` makes
# of it: the shipped programs and korvpack in bin/, the stubs in KORV_INSTALL_STUBDIR (where
# korvpack looks for them first), their manual pages in share/man/man1 and, as Debian
# packages have them, the copyright, changelog and the technician's guide
# (KorvUpdate-guide-ko.html) in share/doc/korvupdate.

set(korv_installed_programs ${KORV_SHIPPED_PROGRAMS} korvpack)
install(TARGETS ${korv_installed_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS korvstub RUNTIME DESTINATION ${KORV_INSTALL_STUBDIR})
# The Windows stub comes from the 32-bit cross-build, as it runs on every Windows; a tree
# without it still installs the rest.
install(FILES ${KORV_WIN32_BUILD_DIR}/tools/korvstub.exe DESTINATION ${KORV_INSTALL_STUBDIR} OPTIONAL)

# Manual pages and the changelog, compressed at build time as Debian ships them (-n: the
# same bytes each build).
find_program(KORV_GZIP gzip REQUIRED)
function(korv_gzipped source name out)
  set(copy ${PROJECT_BINARY_DIR}/doc/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${KORV_GZIP} -9nf ${copy}
    DEPENDS ${source} VERBATIM)
  set(${out} ${copy}.gz PARENT_SCOPE)
endfunction()
set(korv_man_pages)
foreach(program ${korv_installed_programs})
  if(EXISTS ${PROJECT_SOURCE_DIR}/doc/${program}.1)
    korv_gzipped(${PROJECT_SOURCE_DIR}/doc/${program}.1 ${program}.1 page)
    list(APPEND korv_man_pages ${page})
  endif()
endforeach()
korv_gzipped(${PROJECT_SOURCE_DIR}/cmake/debian/changelog changelog.Debian korv_changelog)
# The technician's guide with pictures, one page, built from its template and the screens
# kept in the tree (scripts/guide-screens takes them anew).
file(GLOB korv_guide_screens CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/guide/screens/*)
set(KORV_GUIDE_HTML ${PROJECT_BINARY_DIR}/doc/KorvUpdate-guide-ko.html)
add_custom_command(OUTPUT ${KORV_GUIDE_HTML}
  COMMAND ${KORV_PYTHON} ${PROJECT_SOURCE_DIR}/doc/guide/make_guide.py ${KORV_GUIDE_HTML}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/guide/make_guide.py ${PROJECT_SOURCE_DIR}/doc/guide/guide-ko.html.in
    ${PROJECT_SOURCE_DIR}/messages/catalogue.toml ${korv_guide_screens} VERBATIM)
add_custom_target(korv_docs ALL DEPENDS ${korv_man_pages} ${korv_changelog} ${KORV_GUIDE_HTML})
install(FILES ${korv_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(KORV_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/korvupdate)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${korv_changelog} ${KORV_GUIDE_HTML}
  DESTINATION ${KORV_DOCDIR})
# What lintian says of every package that is not uploaded to Debian.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME korvupdate)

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
  "KorvUpdate updates the firmware and configuration files of the KV5120M ADSL\n"
  "modem on card-payment lines over FTP, from an update package beside it, in a\n"
  "terminal dialog. korvcheck shows what a modem holds, and whether it holds an\n"
  "update package byte for byte, without changing it. korvpack makes and checks\n"
  "update packages for this utility and for its Windows build.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
# Who makes the package: DEBFULLNAME and DEBEMAIL as Debian's own tools read them, else
# the team.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(korv_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(korv_maintainer "KorvUpdate maintainers <maintainers@korvupdate.invalid>")
endif()
set(KORV_PACKAGE_MAINTAINER "${korv_maintainer}" CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORV_PACKAGE_MAINTAINER}")
# The changelog's version is the package's: a release changes both.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog korv_changelog_top LIMIT_COUNT 1)
if(NOT korv_changelog_top MATCHES "^korvupdate \\(([^-)]+)-([^)]+)\\)")
  message(FATAL_ERROR "cmake/debian/changelog: the first line names no version: ${korv_changelog_top}")
elseif(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog names ${CMAKE_MATCH_1}, the project ${PROJECT_VERSION}: add an entry")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
# Every file of the package dated as the changelog's last entry, as Debian's builds do, so
# two runs of cpack give the same bytes (SOURCE_DATE_EPOCH in the environment wins).
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog korv_changelog_date REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" korv_changelog_date "${korv_changelog_date}")
execute_process(COMMAND date -u -d "${korv_changelog_date}" +%s
  OUTPUT_VARIABLE korv_source_date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${korv_source_date})\nendif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps names every shared library the programs load, with its minimum version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Windows packages' cabinets are read with libmspack: declared by name until the build links
# it. Nothing else is named by hand: dpkg-shlibdeps already names each library once, with
# its version (libssl3 for libcrypto, which checks package signatures).
korv_links_to(KorvUpdate "mspack" korv_links_mspack)
if(NOT korv_links_mspack)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libmspack0")
endif()
# korvpack signs Windows packages with it when given a certificate.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS osslsigncode)
set(CPACK_GENERATOR DEB)
include(CPack)
