# A self-contained Linux release: every library linked from its static archive, C++ runtime
# included, with link-time optimisation, unused-section removal and a stripped result. With the
# trimmed libcurl (ZELQORA_STATIC_CURL set to its path) the C library is linked statically too
# and the program needs no interpreter and no shared object at all; with Debian's libcurl it
# stays static but for the C library (libc, libm and the dynamic loader). Included from the
# top-level CMakeLists.txt after the dependencies are found; it rewrites their imported targets
# in place, so the folders' own CMakeLists.txt files link exactly as in the normal build. Meant
# for the agent target (scripts/package configures it with tests and benchmarks off).
#
# Debian ships static archives beside the shared libraries of gRPC, protobuf, abseil, OpenSSL,
# c-ares, re2, zlib and yaml-cpp. fmt and spdlog have none; both are header-only libraries as
# well, so they are compiled into the program instead. libcurl: see ZELQORA_STATIC_CURL below.

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  message(FATAL_ERROR "ZELQORA_STATIC_RELEASE is for Linux builds")
endif()

include(CheckIPOSupported)
check_ipo_supported(RESULT zelqora_ipo OUTPUT zelqora_ipo_output LANGUAGES CXX)
if(NOT zelqora_ipo)
  message(FATAL_ERROR "link-time optimisation not supported: ${zelqora_ipo_output}")
endif()
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
set(CMAKE_SKIP_RPATH ON)

add_compile_options(-ffunction-sections -fdata-sections)
# --as-needed: the shared objects that stay on the link line only for their headers (fmt,
# spdlog) leave no NEEDED entry behind.
add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed -Wl,-O1 -s)

# libcurl's static archive in Debian is built with every feature on, and not all of its
# dependencies have static archives (MIT Kerberos for GSS-API, p11-kit under GnuTLS for RTMP):
#   shared  libcurl stays a shared library (with its own dependencies); everything else static
#   debian  Debian's libcurl.a and the static archives of its dependencies where Debian has
#           usable ones; the rest (Kerberos for GSS-API, p11-kit, SASL) stays shared
#   PATH    a libcurl.a built with only what the agent needs (HTTP and HTTPS over OpenSSL,
#           proxies from the environment), which needs nothing that is not static
set(ZELQORA_STATIC_CURL "shared" CACHE STRING "libcurl in a static release: shared, debian or the path of a trimmed libcurl.a")

# libX.so[.N...] -> libX.a beside it, or empty when there is none.
function(zelqora_static_sibling path out)
  set(result "")
  if(path MATCHES "^(.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
    if(EXISTS "${CMAKE_MATCH_1}.a")
      set(result "${CMAKE_MATCH_1}.a")
    endif()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# libsasl2.a carries SASL's database plug-ins and with them MySQL, PostgreSQL, SQLite and
# Berkeley DB; the shared library loads its plug-ins only when asked.
set(zelqora_keep_shared sasl2)

# -lX -> the path of libX.a where it exists, else -lX unchanged (that one stays shared).
function(zelqora_static_flags flags out)
  set(result "")
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-l(.+)$" AND NOT CMAKE_MATCH_1 IN_LIST zelqora_keep_shared)
      find_file(zelqora_archive_${CMAKE_MATCH_1} "lib${CMAKE_MATCH_1}.a"
        PATHS ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES}
        NO_DEFAULT_PATH)
      if(zelqora_archive_${CMAKE_MATCH_1})
        list(APPEND result "${zelqora_archive_${CMAKE_MATCH_1}}")
        continue()
      endif()
    endif()
    list(APPEND result "${flag}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Points every imported library found so far at its static archive.
function(zelqora_use_static_archives)
  get_directory_property(targets DIRECTORY "${CMAKE_SOURCE_DIR}" IMPORTED_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(SHARED|UNKNOWN|STATIC)_LIBRARY$")
      continue()
    endif()
    if(target MATCHES "^(fmt::fmt|spdlog::spdlog)$")
      continue()
    endif()
    if(target STREQUAL "CURL::libcurl" AND NOT ZELQORA_STATIC_CURL STREQUAL "debian")
      continue()
    endif()
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    set(props IMPORTED_LOCATION)
    if(configs)
      foreach(config IN LISTS configs)
        list(APPEND props IMPORTED_LOCATION_${config})
      endforeach()
    endif()
    foreach(prop IN LISTS props)
      get_target_property(location ${target} ${prop})
      if(NOT location)
        continue()
      endif()
      zelqora_static_sibling("${location}" archive)
      if(archive)
        set_target_properties(${target} PROPERTIES ${prop} "${archive}")
      elseif(location MATCHES "\\.so")
        message(STATUS "static release: no static archive for ${target} (${location})")
      endif()
    endforeach()
  endforeach()
endfunction()

zelqora_use_static_archives()

# re2 comes through pkg-config as a bare -lre2.
if(TARGET re2::re2)
  get_target_property(re2_libs re2::re2 INTERFACE_LINK_LIBRARIES)
  if(re2_libs)
    zelqora_static_flags("${re2_libs}" re2_libs)
    set_target_properties(re2::re2 PROPERTIES INTERFACE_LINK_LIBRARIES "${re2_libs}")
  endif()
endif()

# OpenSSL's libcrypto.a needs the threads library.
foreach(target OpenSSL::Crypto OpenSSL::SSL)
  if(TARGET ${target})
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
  endif()
endforeach()

# fmt and spdlog in their header-only form; their shared objects leave the link line (a fully
# static link refuses any), replaced by an empty archive.
set(zelqora_empty_archive "${CMAKE_BINARY_DIR}/libzelqora-header-only.a")
file(WRITE "${zelqora_empty_archive}" "!<arch>\n")
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_COMPILE_DEFINITIONS "SPDLOG_FMT_EXTERNAL")
foreach(target fmt::fmt spdlog::spdlog)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${zelqora_empty_archive}")
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  foreach(config IN LISTS configs)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${config} "${zelqora_empty_archive}")
  endforeach()
endforeach()

if(ZELQORA_STATIC_CURL STREQUAL "debian")
  find_package(PkgConfig REQUIRED)
  # libcurl.pc lists its dependencies as bare -l flags; each of those that has a pkg-config
  # module brings its own private dependencies along.
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l libcurl
    OUTPUT_VARIABLE curl_flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(curl_flags UNIX_COMMAND "${curl_flags}")
  list(REMOVE_ITEM curl_flags -lcurl)
  set(closure "")
  foreach(flag IN LISTS curl_flags)
    string(REGEX REPLACE "^-l" "" name "${flag}")
    set(more "")
    foreach(module lib${name} ${name})
      execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l ${module}
        OUTPUT_VARIABLE more OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0)
        break()
      endif()
      set(more "")
    endforeach()
    if(name STREQUAL "gssapi_krb5")
      execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l krb5-gssapi
        OUTPUT_VARIABLE more OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    if(more)
      separate_arguments(more UNIX_COMMAND "${more}")
      list(APPEND closure ${more})
    else()
      list(APPEND closure ${flag})
    endif()
  endforeach()
  zelqora_static_flags("${closure}" closure)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${closure} Threads::Threads)
elseif(NOT ZELQORA_STATIC_CURL STREQUAL "shared")
  if(NOT EXISTS "${ZELQORA_STATIC_CURL}")
    message(FATAL_ERROR "ZELQORA_STATIC_CURL: no such archive ${ZELQORA_STATIC_CURL}")
  endif()
  get_filename_component(curl_prefix "${ZELQORA_STATIC_CURL}" DIRECTORY)
  get_filename_component(curl_prefix "${curl_prefix}" DIRECTORY)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${ZELQORA_STATIC_CURL}"
    INTERFACE_INCLUDE_DIRECTORIES "${curl_prefix}/include"
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
  get_target_property(curl_configs CURL::libcurl IMPORTED_CONFIGURATIONS)
  foreach(config IN LISTS curl_configs)
    set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION_${config} "${ZELQORA_STATIC_CURL}")
  endforeach()
endif()

# Fully static: glibc's own static archive. Since glibc 2.34 its "files" and "dns" name services
# are built into libc, so getaddrinfo reads /etc/hosts and /etc/resolv.conf without loading an
# NSS module (other services named in /etc/nsswitch.conf are skipped); the warning the linker
# prints about getaddrinfo refers to those modules. gRPC resolves with c-ares anyway. Time zones
# come from /etc/localtime and TZ as with the shared library; nothing looks up users or groups.
# Not PIE, so that the program is plainly "statically linked" and its code needs no relocation
# at start (PIE cost 1.4 MiB more resident in the libc-shared build): the program's own image
# sits at a fixed address, while the stack, heap and other mappings are still randomised.
if(ZELQORA_STATIC_CURL MATCHES "/")
  set(ZELQORA_FULLY_STATIC ON)
  add_link_options(-static -no-pie)
else()
  set(ZELQORA_FULLY_STATIC OFF)
endif()
message(STATUS "static release: libcurl ${ZELQORA_STATIC_CURL}, fully static ${ZELQORA_FULLY_STATIC}")
