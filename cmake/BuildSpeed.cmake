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
