# The synthesis's vector levels for the processor family being built for.
# Each level's kernel is built from the same source for its own
# instructions, whatever processor builds it; the program asks the processor
# at run time which of them it can run (src/cpu_features.cpp). Nothing here
# depends on the loader or the C library: the same on glibc, musl and
# Windows.
include_guard(GLOBAL)

# Builds every level file of a processor family, src/levels/<family>/*.cpp,
# and tells the table of levels (src/synthesis.cpp) and the processor's
# answers (src/cpu_features.cpp) that the family's kernels are there. A new
# level file is found when CMake next runs (CONFIGURE_DEPENDS).
macro(siren_add_level_family target family macro_family)
  file(GLOB SIREN_LEVEL_FILES CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/src/levels/${family}/*.cpp")
  target_sources(${target} PRIVATE ${SIREN_LEVEL_FILES})
  target_compile_definitions(${target} PRIVATE SIREN_${macro_family}_LEVELS=1)
  set(names "")
  foreach(file IN LISTS SIREN_LEVEL_FILES)
    get_filename_component(name "${file}" NAME_WE)
    list(APPEND names "${name}")
  endforeach()
  # For the tests, which check that every level file built has its row.
  set_property(GLOBAL PROPERTY SIREN_LEVEL_FILE_NAMES "${names}")
  list(JOIN names ", " names)
  message(STATUS "Vector levels: ${names}")
endmacro()

function(siren_add_vector_levels target)
  set(x86 "^(x86_64|AMD64|amd64|i[3-6]86|x86|X86)$")
  set(arm64 "^(aarch64|arm64|ARM64)$")
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(STATUS "Vector levels: need GCC or Clang; the synthesis is the plain one")
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12)
    # The kernel's shuffles (__builtin_shufflevector) came with GCC 12.
    message(STATUS "Vector levels: need GCC 12 or later; the synthesis is the plain one")
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "${x86}")
    siren_add_level_family(${target} x86 X86)
    if(MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # Windows keeps the stack 16-byte aligned, and GCC does not realign it
      # for spilled 32- and 64-byte vectors, yet moves them with aligned
      # instructions: the GNU assembler makes those moves unaligned. (The
      # 16-byte levels' moves are aligned either way.)
      set_property(SOURCE ${SIREN_LEVEL_FILES} APPEND PROPERTY
        COMPILE_OPTIONS "-Wa,-muse-unaligned-vector-move")
    endif()
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "${arm64}" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    siren_add_level_family(${target} arm64 ARM64)
  else()
    message(STATUS "Vector levels: none for ${CMAKE_SYSTEM_PROCESSOR}; the synthesis is the plain one")
  endif()
endfunction()
