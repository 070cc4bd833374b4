# Toolchain for the 32-bit Windows target: Debian's i686-w64-mingw32 cross compilers.
#
#   cmake -S . -B build-win32 -G Ninja --toolchain cmake/toolchain-i686-w64-mingw32.cmake
#
# The POSIX-threads variant of the compilers is used: its C++ library has std::mutex and
# std::condition_variable, which GoogleTest needs on Windows. The variant's thread library
# (winpthread) is linked statically with the rest of the runtime, so nothing extra ships.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KM_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KM_MINGW_TRIPLE}-windres)

# Headers, libraries and packages come from the target's tree only, never from the host's;
# programs (code generators, objdump) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
