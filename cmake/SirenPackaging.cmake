# What is installed besides the program, and what the packages for users
# carry. Every install puts the man page, the README and the licence in the
# places GNUInstallDirs names for the system, with the documents the README
# links to beside it. The packages take their own layout from components
# that a plain install leaves out: the Windows .zip holds siren.exe, the
# README and the licence side by side; the .deb holds the program with the
# gzipped man page, and the copyright file and changelog Debian wants,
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
install(FILES docs/design.md docs/development.md docs/performance.md docs/spectrogram.png
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT documents)

install(TARGETS siren RUNTIME DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
install(FILES README.md LICENSE DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)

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
