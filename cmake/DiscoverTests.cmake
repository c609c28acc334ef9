# Lists the tests of one GoogleTest program in one run and writes the ctest file that runs each of
# them alone, labelled by the test file its suite belongs to: what gtest_discover_tests would add
# for each file's filter, with one run of the program instead of one per file (a sanitizer build
# starts slowly, and the discovery runs were a minute of its build).
#   cmake -DPROGRAM=<executable> -DLABELS=<file of "<suite> <label>" lines> -DFALLBACK=<label>
#         -DWORKING_DIR=<folder> -DOUT=<ctest file> -P DiscoverTests.cmake
execute_process(COMMAND ${PROGRAM} --gtest_list_tests
                WORKING_DIRECTORY ${WORKING_DIR} OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

file(STRINGS ${LABELS} pairs)
foreach(pair ${pairs})
  string(REPLACE " " ";" pair "${pair}")
  list(GET pair 0 suite)
  list(GET pair 1 label_${suite})
endforeach()

# "Suite." on a line of its own, then "  Test" for each of its tests (comments after a "#").
string(REGEX REPLACE " *#[^\n]*" "" listing "${listing}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(count 0)
foreach(line ${lines})
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite ${CMAKE_MATCH_1})
    set(label ${FALLBACK})
    if(DEFINED label_${suite})
      set(label ${label_${suite}})
    endif()
  elseif(line MATCHES "^  +(.+)$")
    set(test "${suite}.${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([==[${test}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${test}]==] --gtest_also_run_disabled_tests)\n"
      "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] "
      "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] TIMEOUT 300 LABELS ${label})\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} lists no tests")
endif()
file(WRITE ${OUT} "${script}")
