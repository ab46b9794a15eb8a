# Cross build for 32-bit Windows with MinGW-w64 (the posix thread model, for std::mutex and std::condition_variable); SSE2 arithmetic.
# Use: cmake -S . -B build/i686-w64-mingw32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake -DBUILD_TESTING=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)

set(SIREN_CROSS_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
