# Compiler settings shared by every target.

# Every sample is defined bit for bit by double arithmetic in which each
# operation rounds on its own. That rules out fused multiply-adds, wider
# intermediates (x87) and any fast-math relaxation.
add_library(siren_exact_math INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT MSVC)
  target_compile_options(siren_exact_math INTERFACE -ffp-contract=off -fno-fast-math)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86|X86)$"
     OR (CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 4))
    # 32-bit x86 defaults to x87 arithmetic with 80-bit intermediates.
    target_compile_options(siren_exact_math INTERFACE -msse2 -mfpmath=sse)
  endif()
elseif(MSVC)
  # /fp:precise rounds every operation; since Visual Studio 2022 17.0 it no
  # longer contracts to FMA (never pass /fp:fast or /fp:contract).
  target_compile_options(siren_exact_math INTERFACE /fp:precise)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_compile_options(siren_exact_math INTERFACE /arch:SSE2)
  endif()
endif()

add_library(siren_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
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
# milliseconds, and loading libstdc++ and libgcc_s as shared libraries took
# about 0.7 ms of them (measured on a default run, 4.3 ms against 3.5 ms).
# Linked in, only the parts the program uses come along, and the system's C
# library stays shared. The cross toolchains link everything statically
# anyway; sanitizer builds must keep the shared runtime, whose allocation
# functions the sanitizers replace.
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
add_library(siren_hardening INTERFACE)
if(SIREN_HARDENING AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT WIN32 AND NOT APPLE)
  target_compile_options(siren_hardening INTERFACE -fstack-protector-strong)
  target_compile_definitions(siren_hardening INTERFACE
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  target_link_options(siren_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()
