# The compiler cache, when installed and not chosen otherwise on the command line: a rebuild of an
# unchanged file, in this folder or in another checkout, costs a look-up.
# (Precompiled Boost headers were tried and left out: a 300 MB header per library saved about a
# tenth of a Beast user's compile time, and its bytes differ between checkouts, so every file
# that used it would miss the shared cache.)

find_program(KIVO_CCACHE ccache)
if(KIVO_CCACHE)
  foreach(lang C CXX)
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${KIVO_CCACHE})
    endif()
  endforeach()
endif()
