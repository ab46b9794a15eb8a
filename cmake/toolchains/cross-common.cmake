# Shared by the cross toolchain files, which set SIREN_CROSS_TRIPLET and the
# compiler first: look for the target's libraries and headers only in its
# own root, and link statically, so the program needs no target runtime
# libraries, on the target or under an emulator.
set(CMAKE_FIND_ROOT_PATH /usr/${SIREN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
