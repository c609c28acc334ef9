# cmake -DTARBALL=mozjpeg.tgz -DSOURCE_SHA256=... -DWORK=dir "-DCC=cc" "-DCFLAGS=..." -DNASM=nasm
#       -DJOBS=n -DNM=nm -DOBJCOPY=objcopy -DRENAME=mozjpeg_rename.cmake -P mozjpeg_build.cmake
# Builds mozjpeg's static library from the npm tarball in WORK/source (in place: its autotools
# files expect that) and renames its symbols into WORK/renamed, unless an earlier run already did.
# Build folders that share WORK take turns through a lock.
foreach(var TARBALL SOURCE_SHA256 WORK CC CFLAGS NASM JOBS NM OBJCOPY RENAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "mozjpeg_build: ${var} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK})
file(LOCK ${WORK}/.lock GUARD PROCESS TIMEOUT 3600)
set(done ${WORK}/renamed/done)
if(EXISTS ${done})
  return()
endif()

function(run step)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK}/source RESULT_VARIABLE rc
                  OUTPUT_FILE ${WORK}/${step}.log ERROR_FILE ${WORK}/${step}.log)
  if(NOT rc EQUAL 0)
    file(READ ${WORK}/${step}.log log)
    message(FATAL_ERROR "mozjpeg ${step} failed (${WORK}/${step}.log):\n${log}")
  endif()
endfunction()

# A fresh source tree every time, so that an interrupted build never leaves half its files.
file(REMOVE_RECURSE ${WORK}/source ${WORK}/unpack ${WORK}/renamed)
file(ARCHIVE_EXTRACT INPUT ${TARBALL} DESTINATION ${WORK}/unpack PATTERNS package/vendor/source/mozjpeg.tar.gz)
set(sourceArchive ${WORK}/unpack/package/vendor/source/mozjpeg.tar.gz)
file(SHA256 ${sourceArchive} sum)
if(NOT sum STREQUAL SOURCE_SHA256)
  message(FATAL_ERROR "mozjpeg: unexpected vendor/source/mozjpeg.tar.gz (sha256 ${sum})")
endif()
file(ARCHIVE_EXTRACT INPUT ${sourceArchive} DESTINATION ${WORK}/unpack)
file(RENAME ${WORK}/unpack/mozjpeg ${WORK}/source)
file(REMOVE_RECURSE ${WORK}/unpack)

run(configure ./configure --quiet --disable-shared --with-pic CC=${CC} CFLAGS=${CFLAGS} NASM=${NASM})
run(build-simd make -j${JOBS} -s -C simd)
run(build make -j${JOBS} -s libjpeg.la)

execute_process(COMMAND ${CMAKE_COMMAND} -DINPUT=${WORK}/source/.libs/libjpeg.a -DOUTPUT_DIR=${WORK}/renamed
                        -DNM=${NM} -DOBJCOPY=${OBJCOPY} -P ${RENAME} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "renaming mozjpeg's symbols failed")
endif()
file(TOUCH ${done})
