# Shared by the mingw-w64 toolchain files, which set DRALO_MINGW_TRIPLE first.
set(CMAKE_SYSTEM_NAME Windows)

# The -win32 thread model needs no winpthread DLL; the library brings its own Win32 threads.
find_program(CMAKE_C_COMPILER NAMES ${DRALO_MINGW_TRIPLE}-gcc-win32 ${DRALO_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${DRALO_MINGW_TRIPLE}-g++-win32 ${DRALO_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${DRALO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DRALO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC's and the C++ runtime are linked in, so the DLL and the test program need only system
# DLLs (KERNEL32, WS2_32, msvcrt) on the target.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run under Wine on the build machine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
