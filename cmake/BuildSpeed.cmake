# The compiler cache, when installed and not chosen otherwise on the command line: a rebuild of an
# unchanged file, in this folder or in another checkout, costs a look-up. ccache hashes absolute
# paths and, for files built with debug information, the build folder: paths below the checkout
# are taken relative to it (base_dir) and the folder left out of the hash (no hash_dir), so that
# two clones of the tree share their entries. (ccache 4.7 takes these settings from the
# environment only, hence `cmake -E env` in front of it.)
# (Precompiled Boost headers were tried and left out: a 300 MB header per library saved about a
# tenth of a Beast user's compile time, and its bytes differ between checkouts, so every file
# that used it would miss the shared cache.)

find_program(KIVO_CCACHE ccache)
if(KIVO_CCACHE)
  foreach(lang C CXX)
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
          CCACHE_NOHASHDIR=1 ${KIVO_CCACHE})
    endif()
  endforeach()
endif()

# Batches: the sources of one library or test program are compiled a few files to a translation
# unit, so that the headers they share (Beast, Asio, JSON, GoogleTest, libvips) are read, and
# their common templates compiled, once per batch rather than once per file. A batch file names
# its sources relative to an include folder, so it reads the same in every checkout and the
# compiler cache still serves a second clone. -DKIVO_UNITY=OFF compiles file by file.
option(KIVO_UNITY "Compile the sources of each library and test program in batches" ON)
set(KIVO_UNITY_BATCH 8 CACHE STRING "Source files in one batch of tests")
# The server's libraries take larger batches: scripts/run builds them alone, cold, on the user's
# machine (16 cut their compile time by a third against 8, on two cores as fast).
set(KIVO_UNITY_SERVER_BATCH 16 CACHE STRING "Source files in one batch of the server's libraries")

# kivo_unity(<target> <include folder> [<batch size>]): the target's .cpp files below the folder,
# which must be on the target's include path, are compiled in batches of at most the size
# (KIVO_UNITY_BATCH unless given), in name order. A file with compile definitions of its own, or
# outside the folder, is compiled alone.
function(kivo_unity target base)
  if(NOT KIVO_UNITY)
    return()
  endif()
  set(size ${KIVO_UNITY_BATCH})
  if(ARGC GREATER 2)
    set(size ${ARGV2})
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(sourceDir ${target} SOURCE_DIR)
  set(files "")
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${sourceDir} NORMALIZE OUTPUT_VARIABLE file)
    get_source_file_property(definitions ${file} COMPILE_DEFINITIONS)
    cmake_path(IS_PREFIX base ${file} NORMALIZE below)
    if(file MATCHES "\\.cpp$" AND below AND NOT definitions)
      list(APPEND files ${file})
    endif()
  endforeach()
  list(SORT files)
  list(LENGTH files count)
  if(count LESS 2)
    return()
  endif()
  # As many batches as the size asks, with the files spread evenly over them.
  math(EXPR batches "(${count} + ${size} - 1) / ${size}")
  set(batchFiles "")
  foreach(batch RANGE 1 ${batches})
    set(content "// Made by the build: the batch ${batch} of ${batches} of ${target}.\n")
    math(EXPR first "(${batch} - 1) * ${count} / ${batches}")
    math(EXPR last "${batch} * ${count} / ${batches} - 1")
    foreach(index RANGE ${first} ${last})
      list(GET files ${index} file)
      cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${base} OUTPUT_VARIABLE relative)
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    set(batchFile ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}-${batch}.cpp)
    file(CONFIGURE OUTPUT ${batchFile} CONTENT "${content}")
    list(APPEND batchFiles ${batchFile})
  endforeach()
  set_source_files_properties(${files} PROPERTIES HEADER_FILE_ONLY ON)
  # A class in one file's unnamed namespace may be the base of a test in the next file's: that is
  # the design of a test file, not a fault of the batch.
  set_source_files_properties(${batchFiles} PROPERTIES
    COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
  target_sources(${target} PRIVATE ${batchFiles})
endfunction()
