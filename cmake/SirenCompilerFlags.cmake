# Compiler settings shared by every target.

# Every sample is defined bit for bit by double arithmetic in which each
# operation rounds on its own. That rules out fused multiply-adds, wider
# intermediates (x87) and any fast-math relaxation.
# Compilers not named here are refused rather than trusted with their
# defaults: Intel's icx, for one, relaxes floating point unless told not to.
add_library(siren_exact_math INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang|AppleClang)$" AND NOT MSVC)
  target_compile_options(siren_exact_math INTERFACE -ffp-contract=off -fno-fast-math)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86|X86)$"
     OR (CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 4))
    # 32-bit x86 defaults to x87 arithmetic with 80-bit intermediates.
    target_compile_options(siren_exact_math INTERFACE -msse2 -mfpmath=sse)
  endif()
elseif(CMAKE_CXX_COMPILER_ID MATCHES "^(MSVC|Clang)$" AND MSVC)
  # /fp:precise rounds every operation; since Visual Studio 2022 17.0 MSVC
  # no longer contracts to FMA under it (never pass /fp:fast or
  # /fp:contract). clang-cl still contracts under /fp:precise, so it is told
  # not to in its own words.
  target_compile_options(siren_exact_math INTERFACE /fp:precise)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(siren_exact_math INTERFACE /clang:-ffp-contract=off)
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_compile_options(siren_exact_math INTERFACE /arch:SSE2)
  endif()
else()
  message(FATAL_ERROR
    "siren does not know how to make ${CMAKE_CXX_COMPILER_ID} compute its samples exactly. "
    "Every sample is defined by IEEE 754 double arithmetic rounding to nearest, each operation "
    "rounded on its own: no contraction into fused multiply-adds, no fast-math relaxations, no "
    "wider intermediates (x87). GCC, Clang, clang-cl and MSVC are supported; for another "
    "compiler, add the flags that give this to cmake/SirenCompilerFlags.cmake.")
endif()

# clang-cl takes MSVC's options (its -Wall would be -Weverything).
add_library(siren_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT MSVC)
  target_compile_options(siren_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wdouble-promotion
    -Wold-style-cast -Wnon-virtual-dtor -Wcast-align -Wnull-dereference)
  if(SIREN_WARNINGS_AS_ERRORS)
    target_compile_options(siren_warnings INTERFACE -Werror)
  endif()
elseif(MSVC)
  target_compile_options(siren_warnings INTERFACE /W4)
  if(SIREN_WARNINGS_AS_ERRORS)
    target_compile_options(siren_warnings INTERFACE /WX)
  endif()
endif()

# How the programs get the C++ runtime. A run of the program lasts a few
# milliseconds, and loading libstdc++ and libgcc_s as shared libraries is a
# good part of that (docs/performance.md). Linked in, only the parts the
# program uses come along, and the system's C library stays shared. The
# cross toolchains link everything statically anyway; sanitizer builds must
# keep the shared runtime, whose allocation functions the sanitizers replace.
add_library(siren_runtime INTERFACE)
if(SIREN_STATIC_RUNTIME AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT APPLE AND NOT WIN32)
  target_link_options(siren_runtime INTERFACE -static-libstdc++ -static-libgcc)
endif()

# Debian's usual hardening for the programs built here: stack protector,
# checked versions of the C library's string and memory functions, and
# read-only relocations bound at start-up (PIE is the compilers' default
# there). Only ELF targets take these flags; the fortified functions need
# optimisation. Sanitizer builds leave them out, as the sanitizers check
# more and the fortified wrappers would hide calls from them.
#
# Each is added only where the flags given (a distribution's build flags,
# say) or the compiler itself do not already decide it: a second
# _FORTIFY_SOURCE with another level is a redefinition, which
# warnings-as-errors turns into a failed build.
add_library(siren_hardening INTERFACE)
if(SIREN_HARDENING AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT WIN32 AND NOT APPLE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" siren_build_type)
  set(siren_given_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${siren_build_type}}")
  set(siren_given_link_flags
    "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${siren_build_type}}")

  if(NOT siren_given_flags MATCHES "-f(no-)?stack-protector")
    target_compile_options(siren_hardening INTERFACE -fstack-protector-strong)
  endif()

  # Some compilers (Ubuntu's GCC, for one) define _FORTIFY_SOURCE on their
  # own when optimising.
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-O2 ${CMAKE_CXX_FLAGS_${siren_build_type}}")
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
#include <cstdio>
#ifdef _FORTIFY_SOURCE
#error the compiler sets _FORTIFY_SOURCE itself
#endif
int main() { return 0; }
]] SIREN_FORTIFY_LEFT_TO_US)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_QUIET)
  if(NOT siren_given_flags MATCHES "_FORTIFY_SOURCE" AND SIREN_FORTIFY_LEFT_TO_US)
    target_compile_definitions(siren_hardening INTERFACE
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()

  if(NOT siren_given_link_flags MATCHES "-z[ ,]*(no)?relro")
    target_link_options(siren_hardening INTERFACE LINKER:-z,relro)
  endif()
  if(NOT siren_given_link_flags MATCHES "-z[ ,]*(now|lazy)")
    target_link_options(siren_hardening INTERFACE LINKER:-z,now)
  endif()
endif()
