# Cross-compiles for 64-bit Windows with MinGW-w64 (posix threads, so std::thread and
# std::mutex work). Used by scripts/test-windows for the Windows test program:
#   cmake -S tests/windows -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELQORA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELQORA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELQORA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELQORA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZELQORA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A self-contained .exe: no libstdc++/libwinpthread DLLs to ship next to it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
