# Cross-building for arm64 (aarch64) Linux on an x86-64 Debian machine: Debian's cross compiler
# (crossbuild-essential-arm64, which brings the C library and the C++ runtime under
# /usr/aarch64-linux-gnu) and the arm64 libraries that scripts/build-arm64-deps unpacks into a
# folder of their own, given as ZELQORA_ARM64_DEPS (or the environment variable of that name).
# Programs (protoc, grpc_cpp_plugin) are the machine's own; libraries, headers and CMake
# packages only the arm64 ones. Test programs run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT ZELQORA_ARM64_DEPS)
  set(ZELQORA_ARM64_DEPS "$ENV{ZELQORA_ARM64_DEPS}")
endif()
if(NOT ZELQORA_ARM64_DEPS OR NOT EXISTS "${ZELQORA_ARM64_DEPS}/usr/include")
  message(FATAL_ERROR "ZELQORA_ARM64_DEPS: the folder of scripts/build-arm64-deps is needed, got '${ZELQORA_ARM64_DEPS}'")
endif()
# try_compile projects read this file again; they get the folder through the environment.
set(ENV{ZELQORA_ARM64_DEPS} "${ZELQORA_ARM64_DEPS}")

set(CMAKE_FIND_ROOT_PATH "${ZELQORA_ARM64_DEPS}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The unpacked headers as system headers; the architecture's own (OpenSSL's configuration,
# for instance) sit in the multiarch folder as on an installed system.
set(zelqora_arm64_includes
  "-isystem ${ZELQORA_ARM64_DEPS}/usr/include/aarch64-linux-gnu -isystem ${ZELQORA_ARM64_DEPS}/usr/include")
set(CMAKE_C_FLAGS_INIT "${zelqora_arm64_includes}")
set(CMAKE_CXX_FLAGS_INIT "${zelqora_arm64_includes}")

# pkg-config (re2) from the unpacked folder only.
set(ENV{PKG_CONFIG_LIBDIR} "${ZELQORA_ARM64_DEPS}/usr/lib/aarch64-linux-gnu/pkgconfig:${ZELQORA_ARM64_DEPS}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZELQORA_ARM64_DEPS}")

# A program that is not linked statically (the unit tests) finds the dynamic loader and the C++
# runtime in the cross compiler's folder and the other libraries in the unpacked one.
find_program(ZELQORA_QEMU_AARCH64 qemu-aarch64-static)
if(ZELQORA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZELQORA_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu;-E;LD_LIBRARY_PATH=${ZELQORA_ARM64_DEPS}/usr/lib/aarch64-linux-gnu:${ZELQORA_ARM64_DEPS}/lib/aarch64-linux-gnu")
endif()
