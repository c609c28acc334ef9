# The encoder behind cjpeg-mod: mozjpeg (trellis quantisation, progressive scans chosen for size),
# from the source the npm package "mozjpeg" carries in vendor/source, fetched with `npm pack` at a
# pinned version and checked against pinned hashes. That source is mozjpeg 3.2 of 2017, on
# libjpeg-turbo 1.5; the fixes libjpeg-turbo made since are mostly in decoding and in cjpeg's
# file readers, so it only ever encodes pixels that cjpeg-mod decoded itself: users' files are
# decoded by Debian's libjpeg-turbo, which gets security updates. For both to live in one program,
# every global symbol of this build is renamed with the prefix kivo_moz_ (see
# mozjpeg_rename.cmake), and the encoder's sources see the new names through mozjpeg_names.h.
#
# Sets KIVO_MOZJPEG_INCLUDE_DIRS and the imported library kivo::mozjpeg.

set(KIVO_MOZJPEG_NPM "mozjpeg@8.0.0")
set(KIVO_MOZJPEG_NPM_SHA1 cd990d96581626ca64b877146ce22ba00b3b308c)
set(KIVO_MOZJPEG_SOURCE_SHA256 8aecc1ecad447a73ae01b9a546e99142345e5a92838d84af425f2b19202e7b73)

set(deps ${PROJECT_BINARY_DIR}/_deps/mozjpeg)
set(tarball ${deps}/mozjpeg-8.0.0.tgz)
set(sourceArchive ${deps}/package/vendor/source/mozjpeg.tar.gz)
set(src ${deps}/mozjpeg)  # built in place: its autotools files expect that

if(NOT EXISTS ${tarball})
  find_program(KIVO_NPM npm)
  if(NOT KIVO_NPM)
    message(FATAL_ERROR "npm is needed to fetch ${KIVO_MOZJPEG_NPM} (run tools/install-deps)")
  endif()
  file(MAKE_DIRECTORY ${deps})
  execute_process(COMMAND ${KIVO_NPM} pack ${KIVO_MOZJPEG_NPM} --pack-destination ${deps}
                  RESULT_VARIABLE packed OUTPUT_QUIET ERROR_VARIABLE packError)
  if(NOT packed EQUAL 0)
    message(FATAL_ERROR "npm pack ${KIVO_MOZJPEG_NPM} failed: ${packError}")
  endif()
endif()
file(SHA1 ${tarball} sum)
if(NOT sum STREQUAL KIVO_MOZJPEG_NPM_SHA1)
  file(REMOVE ${tarball})
  message(FATAL_ERROR "${KIVO_MOZJPEG_NPM}: unexpected tarball (sha1 ${sum}); removed, configure again")
endif()
if(NOT EXISTS ${src}/configure)
  file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${deps} PATTERNS package/vendor/source/mozjpeg.tar.gz)
  file(SHA256 ${sourceArchive} sum)
  if(NOT sum STREQUAL KIVO_MOZJPEG_SOURCE_SHA256)
    message(FATAL_ERROR "${KIVO_MOZJPEG_NPM}: unexpected vendor/source/mozjpeg.tar.gz (sha256 ${sum})")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${sourceArchive} DESTINATION ${deps})
endif()

find_program(KIVO_NASM nasm)
if(NOT KIVO_NASM)
  message(FATAL_ERROR "nasm is needed for mozjpeg's SIMD code (run tools/install-deps)")
endif()

set(mozjpegFlags "-O2 -fPIC")
if(KIVO_SANITIZE)
  string(APPEND mozjpegFlags " -g -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined")
endif()
# $(MAKE) hands the outer build's job limit down to the inner one.
if(CMAKE_GENERATOR MATCHES "Make")
  set(make "$(MAKE)")
else()
  set(make make)
endif()

include(ExternalProject)
ExternalProject_Add(mozjpeg_build
  SOURCE_DIR ${src}
  BUILD_IN_SOURCE TRUE
  CONFIGURE_COMMAND ${src}/configure --quiet --disable-shared --with-pic
                    CC=${CMAKE_C_COMPILER} "CFLAGS=${mozjpegFlags}" NASM=${KIVO_NASM}
  BUILD_COMMAND ${make} -s -C simd COMMAND ${make} -s libjpeg.la
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${src}/.libs/libjpeg.a
  LOG_CONFIGURE TRUE LOG_OUTPUT_ON_FAILURE TRUE)

set(renamed ${deps}/renamed)
add_custom_command(
  OUTPUT ${renamed}/libkivo_mozjpeg.a ${renamed}/mozjpeg_names.h
  COMMAND ${CMAKE_COMMAND} -DINPUT=${src}/.libs/libjpeg.a -DOUTPUT_DIR=${renamed}
          -DNM=${CMAKE_NM} -DOBJCOPY=${CMAKE_OBJCOPY} -P ${CMAKE_CURRENT_SOURCE_DIR}/mozjpeg_rename.cmake
  DEPENDS mozjpeg_build ${src}/.libs/libjpeg.a ${CMAKE_CURRENT_SOURCE_DIR}/mozjpeg_rename.cmake
  COMMENT "Renaming mozjpeg's symbols"
  VERBATIM)
add_custom_target(mozjpeg_renamed DEPENDS ${renamed}/libkivo_mozjpeg.a ${renamed}/mozjpeg_names.h)

add_library(kivo::mozjpeg STATIC IMPORTED GLOBAL)
set_target_properties(kivo::mozjpeg PROPERTIES IMPORTED_LOCATION ${renamed}/libkivo_mozjpeg.a)
add_dependencies(kivo::mozjpeg mozjpeg_renamed)
set(KIVO_MOZJPEG_INCLUDE_DIRS ${renamed} ${src})
