# Refuses an include that reaches into a folder the layer may not use. Run as a build step for
# every layer library (see Layers.cmake) and by the tests on a fixture:
#   cmake -DROOT=<folder holding app/> -DFOLDER=<layer, e.g. util/img> -DALLOWED=<folder,...> -P check_includes.cmake
# An include "app/a/b/x.hpp" belongs to the folder a/b. A header named *_detail.hpp belongs to its
# own folder alone.
cmake_minimum_required(VERSION 3.25)

foreach(var ROOT FOLDER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_includes: ${var} is not set")
  endif()
endforeach()

string(REPLACE "," ";" ALLOWED "${ALLOWED}")
file(GLOB files LIST_DIRECTORIES false ${ROOT}/app/${FOLDER}/*.cpp ${ROOT}/app/${FOLDER}/*.hpp)
list(SORT files)
set(faults "")
foreach(file ${files})
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"app/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"app/([^\"]*)\".*$" "\\1" included "${line}")
    get_filename_component(folder "${included}" DIRECTORY)
    file(RELATIVE_PATH shown ${ROOT} ${file})
    if(included MATCHES "_detail\\.hpp$" AND NOT folder STREQUAL FOLDER)
      string(APPEND faults "  ${shown} includes app/${included}: it belongs to ${folder} alone\n")
    elseif(NOT folder STREQUAL FOLDER AND NOT folder IN_LIST ALLOWED)
      string(REPLACE ";" ", " allowedText "${ALLOWED}")
      if(allowedText STREQUAL "")
        set(allowedText "nothing else")
      endif()
      string(APPEND faults "  ${shown} includes app/${included}: ${FOLDER} may use only ${allowedText}\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "include against the layers:\n${faults}")
endif()
