# Third-party dependencies. Native builds take Debian's packages (mbedTLS for signatures
# included); Windows builds take mingw's zlib, the curl + mbedTLS that scripts/setup cross-builds into TAVLO_DEPS_PREFIX,
# and the header-only libraries from /usr/include through a folder of links (adding
# /usr/include itself would pull glibc headers into a mingw build).

set(TAVLO_HEADER_LINKS ${CMAKE_BINARY_DIR}/header-links)
file(MAKE_DIRECTORY ${TAVLO_HEADER_LINKS})
foreach(dir rapidjson fmt CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${TAVLO_HEADER_LINKS}/${dir} SYMBOLIC)
endforeach()

add_library(tavlo_headers INTERFACE)
target_include_directories(tavlo_headers SYSTEM INTERFACE ${TAVLO_HEADER_LINKS})

# fmt compiled once, not header-only in every file that formats: Debian's library natively;
# for Windows our one translation unit of fmt (mingw has no prebuilt fmt).
if(WIN32)
  add_library(tavlo_fmt STATIC ${CMAKE_SOURCE_DIR}/third_party/fmt/format.cpp)
  target_include_directories(tavlo_fmt SYSTEM PUBLIC ${TAVLO_HEADER_LINKS})
  target_link_libraries(tavlo_headers INTERFACE tavlo_fmt)
else()
  find_package(fmt REQUIRED)
  target_link_libraries(tavlo_headers INTERFACE fmt::fmt)
endif()

if(WIN32)
  set(TAVLO_DEPS_PREFIX "" CACHE PATH "Prefix of the cross-built curl + mbedTLS")
  if(NOT TAVLO_DEPS_PREFIX OR NOT EXISTS ${TAVLO_DEPS_PREFIX}/lib/libcurl.a)
    message(FATAL_ERROR "TAVLO_DEPS_PREFIX (${TAVLO_DEPS_PREFIX}) has no libcurl.a: run scripts/setup")
  endif()
  find_library(TAVLO_ZLIB_A NAMES libz.a REQUIRED)
  add_library(tavlo_zlib INTERFACE)
  target_link_libraries(tavlo_zlib INTERFACE ${TAVLO_ZLIB_A})
  add_library(tavlo_curl INTERFACE)
  target_include_directories(tavlo_curl SYSTEM INTERFACE ${TAVLO_DEPS_PREFIX}/include)
  target_compile_definitions(tavlo_curl INTERFACE CURL_STATICLIB)
  target_link_libraries(tavlo_curl INTERFACE
    ${TAVLO_DEPS_PREFIX}/lib/libcurl.a
    ${TAVLO_DEPS_PREFIX}/lib/libmbedtls.a
    ${TAVLO_DEPS_PREFIX}/lib/libmbedx509.a
    ${TAVLO_DEPS_PREFIX}/lib/libmbedcrypto.a
    ${TAVLO_ZLIB_A} ws2_32 advapi32)
  # Static imports stay with Known DLLs (ws2_32, advapi32): libcurl's one call into bcrypt.dll
  # goes to a forwarder in the platform layer (platform/win32_system_dll.cpp) that loads it
  # from the system folder. -u makes the linker take it from there.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_libraries(tavlo_curl INTERFACE "-Wl,-u,_BCryptGenRandom@16")
  else()
    target_link_libraries(tavlo_curl INTERFACE "-Wl,-u,BCryptGenRandom")
  endif()
  # ECDSA signatures of releases: mbedTLS's crypto library. Only signing and key making
  # (tavlo) reach its entropy source, CryptGenRandom from advapi32; checking needs no randomness.
  add_library(tavlo_mbedcrypto INTERFACE)
  target_include_directories(tavlo_mbedcrypto SYSTEM INTERFACE ${TAVLO_DEPS_PREFIX}/include)
  target_link_libraries(tavlo_mbedcrypto INTERFACE ${TAVLO_DEPS_PREFIX}/lib/libmbedcrypto.a advapi32)
  # zstd for compressed transfer, cross-built by scripts/setup into a prefix of its own.
  set(TAVLO_ZSTD_PREFIX "" CACHE PATH "Prefix of the cross-built zstd")
  if(NOT TAVLO_ZSTD_PREFIX OR NOT EXISTS ${TAVLO_ZSTD_PREFIX}/lib/libzstd.a)
    message(FATAL_ERROR "TAVLO_ZSTD_PREFIX (${TAVLO_ZSTD_PREFIX}) has no libzstd.a: run scripts/setup")
  endif()
  add_library(tavlo_zstd INTERFACE)
  target_include_directories(tavlo_zstd SYSTEM INTERFACE ${TAVLO_ZSTD_PREFIX}/include)
  target_link_libraries(tavlo_zstd INTERFACE ${TAVLO_ZSTD_PREFIX}/lib/libzstd.a)
else()
  find_path(TAVLO_MBEDTLS_INCLUDE mbedtls/pk.h REQUIRED)
  find_library(TAVLO_MBEDCRYPTO NAMES mbedcrypto REQUIRED)
  add_library(tavlo_mbedcrypto INTERFACE)
  target_include_directories(tavlo_mbedcrypto SYSTEM INTERFACE ${TAVLO_MBEDTLS_INCLUDE})
  target_link_libraries(tavlo_mbedcrypto INTERFACE ${TAVLO_MBEDCRYPTO})
  find_package(ZLIB REQUIRED)
  find_package(CURL REQUIRED)
  add_library(tavlo_zlib INTERFACE)
  target_link_libraries(tavlo_zlib INTERFACE ZLIB::ZLIB)
  add_library(tavlo_curl INTERFACE)
  target_link_libraries(tavlo_curl INTERFACE CURL::libcurl)
  find_path(TAVLO_ZSTD_INCLUDE zstd.h REQUIRED)
  find_library(TAVLO_ZSTD NAMES zstd REQUIRED)
  add_library(tavlo_zstd INTERFACE)
  target_include_directories(tavlo_zstd SYSTEM INTERFACE ${TAVLO_ZSTD_INCLUDE})
  target_link_libraries(tavlo_zstd INTERFACE ${TAVLO_ZSTD})
endif()
find_package(Threads REQUIRED)
