# The synthesis's vector levels for the processor family being built for.
# Each level's kernel is built from the same source for its own
# instructions, whatever processor builds it; the program asks the processor
# at run time which of them it can run (src/cpu_features.cpp). Nothing here
# depends on the loader or the C library: the same on glibc, musl and
# Windows.
include_guard(GLOBAL)

function(siren_add_vector_levels target)
  set(x86 "^(x86_64|AMD64|amd64|i[3-6]86|x86|X86)$")
  set(arm64 "^(aarch64|arm64|ARM64)$")
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(STATUS "Vector levels: need GCC or Clang; the synthesis is the plain one")
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12)
    # The kernel's shuffles (__builtin_shufflevector) came with GCC 12.
    message(STATUS "Vector levels: need GCC 12 or later; the synthesis is the plain one")
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "${x86}")
    target_sources(${target} PRIVATE
      src/synthesis_sse2.cpp src/synthesis_avx2.cpp src/synthesis_avx512.cpp)
    # The table of levels takes the x86 kernels, and the processor is asked
    # what it has.
    set_property(SOURCE src/synthesis.cpp src/cpu_features.cpp APPEND PROPERTY
      COMPILE_DEFINITIONS SIREN_X86_LEVELS=1)
    if(MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # Windows keeps the stack 16-byte aligned, and GCC does not realign it
      # for spilled 32- and 64-byte vectors, yet moves them with aligned
      # instructions: the GNU assembler makes those moves unaligned.
      set_property(SOURCE src/synthesis_avx2.cpp src/synthesis_avx512.cpp APPEND PROPERTY
        COMPILE_OPTIONS "-Wa,-muse-unaligned-vector-move")
    endif()
    message(STATUS "Vector levels: avx512, avx2, sse2")
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "${arm64}" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_sources(${target} PRIVATE src/synthesis_neon.cpp)
    set_property(SOURCE src/synthesis.cpp APPEND PROPERTY COMPILE_DEFINITIONS SIREN_ARM64_LEVELS=1)
    message(STATUS "Vector levels: neon")
  else()
    message(STATUS "Vector levels: none for ${CMAKE_SYSTEM_PROCESSOR}; the synthesis is the plain one")
  endif()
endfunction()
