# Cross-compiles the Windows agent's third-party libraries (scripts/build-windows-deps) with
# MinGW-w64, posix threads, for 64-bit Windows 10 and later. Every library is built with the same
# target Windows version and the same C++ standard, so that all of them see the same Win32
# declarations and structure layouts and agree on the standard library types in their headers.
#   cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-deps.cmake \
#         -DCMAKE_FIND_ROOT_PATH=<prefix> -DCMAKE_INSTALL_PREFIX=<prefix> ...
# <prefix> is where the libraries built before this one were installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELQORA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELQORA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELQORA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELQORA_MINGW_TRIPLET}-windres)
# The "-posix" suffix hides the triplet from CMake's guess of the binutils names.
set(CMAKE_AR /usr/bin/${ZELQORA_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${ZELQORA_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Windows 10 (0x0A00) for every library: the same declarations everywhere, whatever
# older minimum a library's own build files ask for (these flags come last and win).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

# Headers, libraries and CMake packages come from the prefix given with -DCMAKE_FIND_ROOT_PATH
# and from MinGW's own tree, never from the Linux host; programs (perl, python) from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ZELQORA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs that configure checks link, and any program linked with these settings, are
# self-contained: no libstdc++/libgcc/libwinpthread DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
