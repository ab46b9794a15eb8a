# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it makes a package, so
# that the tools are looked for when packaging, not when configuring.
#
# CPack's DEB generator needs `file` to tell which files are programs, and
# without dpkg-shlibdeps it only says so and makes a package that declares
# no dependencies (lintian: undeclared-elf-prerequisites). Both are
# refused here instead, with one message naming the Debian packages. They
# are looked for on PATH alone, as a shell would find them (cpack also
# searches /usr/bin and the like), so that a PATH without them, as the
# package check uses, shows the refusal.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(SIREN_FILE_UTILITY file NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH)
  find_program(SIREN_DPKG_SHLIBDEPS dpkg-shlibdeps
    NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH)
  set(siren_missing_tools "")
  set(siren_missing_packages "")
  if(NOT SIREN_FILE_UTILITY)
    list(APPEND siren_missing_tools "file (to tell which files are programs)")
    list(APPEND siren_missing_packages file)
  endif()
  if(NOT SIREN_DPKG_SHLIBDEPS)
    list(APPEND siren_missing_tools
      "dpkg-shlibdeps (without it the package would declare no dependencies)")
    list(APPEND siren_missing_packages dpkg-dev)
  endif()
  if(siren_missing_tools)
    list(JOIN siren_missing_tools " and " siren_missing_tools)
    list(JOIN siren_missing_packages " " siren_missing_packages)
    message(FATAL_ERROR "No Debian package made: it needs ${siren_missing_tools}, "
      "not found on PATH. Install with: apt-get install ${siren_missing_packages}")
  endif()
endif()

# The .zip's reference is the man page rendered by groff when configuring;
# where groff was not found the .zip would lack it, so none is made.
if(CPACK_GENERATOR STREQUAL "ZIP" AND CPACK_SIREN_ZIP_REFERENCE_MISSING)
  message(FATAL_ERROR "No .zip made: it needs groff, to render the man page as text, "
    "and groff was not found when configuring. Install it (Debian: apt-get install groff-base) "
    "and configure again.")
endif()
