# What makes builds quicker without changing what they make: the compiler cache, when installed
# and not chosen otherwise on the command line, and precompiled Boost headers (kivo_boost_pch).

find_program(KIVO_CCACHE ccache)
if(KIVO_CCACHE)
  foreach(lang C CXX)
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${KIVO_CCACHE})
    endif()
  endforeach()
endif()
