# One static library per source folder. Each names the libraries it may use, and a build step
# checks that its files include nothing from any other folder of src/app, so that the map
#   web -> web/{ws,files,assets} -> web/http -> task -> util/img -> util
# cannot drift. A layer's folder is a property of its library, so that USES can name libraries.
set(KIVO_LAYER_ROOT ${PROJECT_SOURCE_DIR}/src)

# kivo_layer(<library> FOLDER <folder below src/app> SOURCES <file.cpp>... [USES <layer>...]
#            [LIBS <other library>...])
function(kivo_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER" "SOURCES;USES;LIBS")
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${KIVO_LAYER_ROOT})
  target_link_libraries(${name} PUBLIC ${arg_USES} ${arg_LIBS})
  set_target_properties(${name} PROPERTIES KIVO_FOLDER ${arg_FOLDER})
  kivo_unity(${name} ${KIVO_LAYER_ROOT} ${KIVO_UNITY_SERVER_BATCH})

  set(allowed "")
  foreach(used ${arg_USES})
    get_target_property(folder ${used} KIVO_FOLDER)
    list(APPEND allowed ${folder})
  endforeach()
  string(REPLACE ";" "," allowed "${allowed}")  # one argument on the command line
  set(dir ${KIVO_LAYER_ROOT}/app/${arg_FOLDER})
  file(GLOB watched CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.hpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.layers-checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${KIVO_LAYER_ROOT} -DFOLDER=${arg_FOLDER} "-DALLOWED=${allowed}"
            -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${watched} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking the includes of ${arg_FOLDER}"
    VERBATIM)
  target_sources(${name} PRIVATE ${stamp})
endfunction()
