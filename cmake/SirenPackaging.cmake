# What is installed besides the program, and what the packages for users
# carry. Every install puts the man page, the README and the licence in the
# places GNUInstallDirs names for the system, with the documents the README
# links to beside it. The packages take their own layout from components
# that a plain install leaves out: the Windows .zip holds siren.exe side by
# side with text files Windows opens as they are (a README of its own, the
# man page rendered as text, the licence); the .deb holds the program with
# the gzipped man page, and the copyright file and changelog Debian wants,
# instead of the plain install's documents. The files are made at configure
# time, so that installing or packaging works after building the program
# alone.

set(SIREN_PACKAGE_MAINTAINER "siren developers <siren@localhost>" CACHE STRING
  "Maintainer of the .deb and signer of its changelog, as 'Name <address>'; packagers set their own")

# The man page and the changelog carry the version too; a release bumps all three.
file(STRINGS docs/siren.1 siren_man_title REGEX "^\\.TH ")
if(NOT siren_man_title MATCHES "\"siren ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "docs/siren.1 does not name siren ${PROJECT_VERSION}: ${siren_man_title}")
endif()
file(STRINGS CHANGELOG siren_changelog_top LIMIT_COUNT 1)
if(NOT siren_changelog_top MATCHES "^siren \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "CHANGELOG does not start with siren ${PROJECT_VERSION}: ${siren_changelog_top}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  docs/siren.1 CHANGELOG LICENSE)

install(FILES docs/siren.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT documents)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documents)
# What the README links to, in the same places beside it, so that its links
# work where it is installed.
install(FILES docs/building.md docs/design.md docs/development.md docs/performance.md
  docs/performance-history.md
  docs/spectrogram.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT documents)

# The .zip's files, with Windows line endings. Its README is one made for
# it, which names only files the .zip holds; the reference is the man page
# rendered as plain text by groff, on the machine that builds the .zip.
# Without groff the .zip is refused when it is made
# (cmake/SirenPackageTools.cmake), not made without its reference.
if(WIN32)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS docs/README-windows.txt)
  set(siren_zip_dir "${CMAKE_CURRENT_BINARY_DIR}/zip-files")
  file(MAKE_DIRECTORY "${siren_zip_dir}")
  function(siren_write_crlf text output)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE "${output}" "${text}")
  endfunction()
  file(READ docs/README-windows.txt siren_zip_readme)
  string(CONFIGURE "${siren_zip_readme}" siren_zip_readme @ONLY)
  siren_write_crlf("${siren_zip_readme}" "${siren_zip_dir}/README.txt")
  file(READ LICENSE siren_zip_licence)
  siren_write_crlf("${siren_zip_licence}" "${siren_zip_dir}/LICENSE.txt")
  # The host's groff, also in a cross build (whose toolchain file keeps
  # programs out of the target's root only for the target's tools).
  find_program(SIREN_GROFF groff)
  set(CPACK_SIREN_ZIP_REFERENCE_MISSING "")
  if(SIREN_GROFF)
    # Plain ASCII: no overstriking or escape sequences for bold and
    # underline, and no hyphenation, which would only split words.
    execute_process(COMMAND "${SIREN_GROFF}" -man -Tascii -rHY=0 -P-cbou
        "${CMAKE_CURRENT_SOURCE_DIR}/docs/siren.1"
      OUTPUT_VARIABLE siren_zip_reference RESULT_VARIABLE status ERROR_VARIABLE groff_errors)
    if(NOT status EQUAL 0 OR NOT siren_zip_reference)
      message(FATAL_ERROR "groff could not render docs/siren.1 as text (${status}): ${groff_errors}")
    endif()
    siren_write_crlf("${siren_zip_reference}" "${siren_zip_dir}/siren.txt")
  else()
    set(CPACK_SIREN_ZIP_REFERENCE_MISSING ON)
    message(STATUS "groff not found (Debian: apt-get install groff-base): the .zip cannot be made")
  endif()
  install(TARGETS siren RUNTIME DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
  install(FILES "${siren_zip_dir}/README.txt" "${siren_zip_dir}/LICENSE.txt"
    DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
  if(SIREN_GROFF)
    install(FILES "${siren_zip_dir}/siren.txt" DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
  endif()
endif()

# The Debian package's files; only where gzip is there to compress them.
find_program(SIREN_GZIP gzip)
if(WIN32 OR NOT SIREN_GZIP)
  if(NOT WIN32)
    message(STATUS "gzip not found: no Debian package")
  endif()
  return()
endif()
set(SIREN_DEBIAN_PACKAGE ON)
# A name of its own in the build directory, which may itself be called
# "package".
set(siren_package_dir "${CMAKE_CURRENT_BINARY_DIR}/debian-files")
file(MAKE_DIRECTORY "${siren_package_dir}")

# Compressed the way Debian wants it: the best compression, and no name or
# time stamp in the header, so that the same input gives the same bytes.
function(siren_gzip input output)
  execute_process(COMMAND "${SIREN_GZIP}" -9 -n -c "${input}"
    OUTPUT_FILE "${output}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${input} failed: ${status}")
  endif()
endfunction()

siren_gzip("${CMAKE_CURRENT_SOURCE_DIR}/docs/siren.1" "${siren_package_dir}/siren.1.gz")

configure_file(CHANGELOG "${siren_package_dir}/changelog" @ONLY)
siren_gzip("${siren_package_dir}/changelog" "${siren_package_dir}/changelog.gz")

# The licence in the machine-readable copyright format
# (https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/): the
# licence text indented by one space, with " ." for an empty line. Debian
# calls the MIT licence "Expat".
file(READ LICENSE siren_licence)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" "" siren_licence_body "${siren_licence}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" siren_licence_holder "${siren_licence}")
set(siren_licence_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n+$" "" siren_licence_body "${siren_licence_body}")
string(REPLACE "\n\n" "\n.\n" siren_licence_body "${siren_licence_body}")
string(REPLACE "\n" "\n " siren_licence_body "${siren_licence_body}")
file(WRITE "${siren_package_dir}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: siren\n"
  "\n"
  "Files: *\n"
  "Copyright: ${siren_licence_holder}\n"
  "License: Expat\n"
  " ${siren_licence_body}\n")

install(FILES "${siren_package_dir}/siren.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${siren_package_dir}/copyright" "${siren_package_dir}/changelog.gz"
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
