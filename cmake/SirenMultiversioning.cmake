# Whether the fast path can carry versions of its loops for several x86-64
# processor levels, the best one chosen when the program loads. GCC and Clang
# do that with an ifunc, which needs the platform's dynamic loader to take
# part (glibc does; Windows and some ELF C libraries do not), so it is
# decided by building and running a small program that does the same.
# Sets the cache variable SIREN_MULTIVERSIONING unless it is already set;
# set it OFF to build the baseline loops alone (the ThreadSanitizer build
# does, since the choice runs before the sanitizer has started).
include_guard(GLOBAL)

if(NOT DEFINED SIREN_MULTIVERSIONING)
  set(multiversioning_works OFF)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(STATUS "Function multiversioning: not checked when cross-compiling; off")
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    include(CheckCXXSourceRuns)
    check_cxx_source_runs([=[
      __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
      int cloned(int x) { return x + 1; }
      __attribute__((target("arch=x86-64-v4"))) int versioned(int x) { return x * 2; }
      __attribute__((target("arch=x86-64-v3"))) int versioned(int x) { return x * 2; }
      __attribute__((target("default"))) int versioned(int x) { return x * 2; }
      int main() { return cloned(1) + versioned(2) == 6 ? 0 : 1; }
    ]=] SIREN_MULTIVERSIONING_RUNS)
    if(SIREN_MULTIVERSIONING_RUNS)
      set(multiversioning_works ON)
    endif()
  endif()
  set(SIREN_MULTIVERSIONING ${multiversioning_works} CACHE BOOL
    "Build the fast path's loops for several x86-64 levels, chosen when the program loads")
endif()
