# The encoder behind cjpeg-mod: mozjpeg (trellis quantisation, progressive scans chosen for size),
# from the source the npm package "mozjpeg" carries in vendor/source, downloaded from the npm
# registry at a pinned version and checked against pinned hashes. That source is mozjpeg 3.2 of
# 2017, on libjpeg-turbo 1.5; the fixes libjpeg-turbo made since are mostly in decoding and in
# cjpeg's file readers, so it only ever encodes pixels that cjpeg-mod decoded itself: users' files
# are decoded by Debian's libjpeg-turbo, which gets security updates. For both to live in one
# program, every global symbol of this build is renamed with the prefix kivo_moz_ (see
# mozjpeg_rename.cmake), and the encoder's sources see the new names through mozjpeg_names.h.
#
# The package is fetched by CMake's own downloader (no Node.js needed). The library is built once
# per compiler in KIVO_DEPS_DIR, shared by the build folders of one checkout: Release,
# AddressSanitizer and ThreadSanitizer folders link the same plain build. The sanitizers are for
# our own code; this library's output is checked by cjpeg-mod's tests and by the server's result
# check (the result must decode fully as a JPEG of the original's size), whatever flags built it.
#
# Sets KIVO_MOZJPEG_INCLUDE_DIRS and the imported library kivo::mozjpeg.

set(KIVO_MOZJPEG_VERSION 8.0.0)
set(KIVO_MOZJPEG_NPM_SHA1 cd990d96581626ca64b877146ce22ba00b3b308c)
set(KIVO_MOZJPEG_SOURCE_SHA256 8aecc1ecad447a73ae01b9a546e99142345e5a92838d84af425f2b19202e7b73)

set(KIVO_DEPS_DIR ${PROJECT_SOURCE_DIR}/build-deps CACHE PATH
    "Folder of third-party builds shared by the build folders of this checkout")

# npm's own setting names the registry where there is one; else the public registry.
if(NOT KIVO_NPM_REGISTRY)
  set(registry "$ENV{npm_config_registry}")
  find_program(KIVO_NPM npm)
  if(NOT registry AND KIVO_NPM)
    execute_process(COMMAND ${KIVO_NPM} config get registry OUTPUT_VARIABLE registry
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT registry MATCHES "^https?://")
    set(registry "https://registry.npmjs.org")
  endif()
  string(REGEX REPLACE "/+$" "" registry "${registry}")
  set(KIVO_NPM_REGISTRY ${registry} CACHE STRING "npm registry the mozjpeg package is downloaded from")
endif()

set(tarball ${KIVO_DEPS_DIR}/mozjpeg-${KIVO_MOZJPEG_VERSION}.tgz)
set(sum "")
if(EXISTS ${tarball})
  file(SHA1 ${tarball} sum)
endif()
if(NOT sum STREQUAL KIVO_MOZJPEG_NPM_SHA1)
  set(url ${KIVO_NPM_REGISTRY}/mozjpeg/-/mozjpeg-${KIVO_MOZJPEG_VERSION}.tgz)
  file(DOWNLOAD ${url} ${tarball}.part EXPECTED_HASH SHA1=${KIVO_MOZJPEG_NPM_SHA1} TLS_VERIFY ON
       STATUS fetched)
  list(GET fetched 0 code)
  if(NOT code EQUAL 0)
    file(REMOVE ${tarball}.part)
    list(GET fetched 1 reason)
    message(FATAL_ERROR "cannot download mozjpeg@${KIVO_MOZJPEG_VERSION} from ${url}: ${reason} "
                        "(another registry: -DKIVO_NPM_REGISTRY=...)")
  endif()
  file(RENAME ${tarball}.part ${tarball})
endif()

find_program(KIVO_NASM nasm)
if(NOT KIVO_NASM)
  message(FATAL_ERROR "nasm is needed for mozjpeg's SIMD code (run tools/install-deps)")
endif()

set(mozjpegFlags "-O2 -fPIC")
# One folder per compiler, flags and source: a build with other flags never reuses it.
string(SHA256 variant "${CMAKE_C_COMPILER};${CMAKE_C_COMPILER_VERSION};${mozjpegFlags};${KIVO_MOZJPEG_SOURCE_SHA256}")
string(SUBSTRING ${variant} 0 12 variant)
set(work ${KIVO_DEPS_DIR}/mozjpeg-${variant})
# The compiler cache, when the outer build uses one, serves the inner build as well.
string(JOIN " " cc ${CMAKE_C_COMPILER_LAUNCHER} ${CMAKE_C_COMPILER})
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)

add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/mozjpeg.built
  BYPRODUCTS ${work}/renamed/libkivo_mozjpeg.a ${work}/renamed/mozjpeg_names.h
  COMMAND ${CMAKE_COMMAND} -DTARBALL=${tarball} -DSOURCE_SHA256=${KIVO_MOZJPEG_SOURCE_SHA256}
          -DWORK=${work} "-DCC=${cc}" "-DCFLAGS=${mozjpegFlags}" -DNASM=${KIVO_NASM} -DJOBS=${jobs}
          -DNM=${CMAKE_NM} -DOBJCOPY=${CMAKE_OBJCOPY} -DRENAME=${CMAKE_CURRENT_SOURCE_DIR}/mozjpeg_rename.cmake
          -P ${CMAKE_CURRENT_SOURCE_DIR}/mozjpeg_build.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/mozjpeg.built
  DEPENDS ${tarball} ${CMAKE_CURRENT_SOURCE_DIR}/mozjpeg_build.cmake
          ${CMAKE_CURRENT_SOURCE_DIR}/mozjpeg_rename.cmake
  COMMENT "Building mozjpeg in ${work} (once for these flags)"
  VERBATIM)
add_custom_target(mozjpeg_renamed DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/mozjpeg.built)

add_library(kivo::mozjpeg STATIC IMPORTED GLOBAL)
set_target_properties(kivo::mozjpeg PROPERTIES IMPORTED_LOCATION ${work}/renamed/libkivo_mozjpeg.a)
add_dependencies(kivo::mozjpeg mozjpeg_renamed)
set(KIVO_MOZJPEG_INCLUDE_DIRS ${work}/renamed ${work}/source)
