# Run after a test binary is built (cmake -P): lists its gtest cases that match
# TEST_FILTER and writes CTEST_FILE, which registers with CTest one test per suite
# (the binary run on that suite's cases, in one process) and one per case for the
# suites PER_CASE names (those whose cases each need a process of their own).
# Starting the binary once per suite rather than once per case spares a start-up
# for each case, which under the sanitizers costs a good part of a second.
#
# Inputs: TEST_EXECUTABLE, TEST_FILTER (a gtest filter, or empty for every case),
# CTEST_FILE, WORKING_DIRECTORY, ENVIRONMENT (one NAME=VALUE), LABELS, RUN_SERIAL
# (TRUE or FALSE) and PER_CASE (suite names separated by ':').
cmake_minimum_required(VERSION 3.24)

set(list_args --gtest_list_tests)
if(TEST_FILTER)
  list(APPEND list_args "--gtest_filter=${TEST_FILTER}")
endif()
execute_process(
  COMMAND "${TEST_EXECUTABLE}" ${list_args}
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the cases of ${TEST_EXECUTABLE} failed (${status}):\n${listing}${listing_errors}")
endif()

# The listing gives a suite as "Suite." at the start of a line and its cases below
# it, indented; a parameterised one carries a comment ("  # GetParam() = ..."),
# dropped before the lines are split.
string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
string(REPLACE ":" ";" per_case "${PER_CASE}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "^DISABLED_")
      list(APPEND suites "${suite}")
    endif()
    set(cases_${suite})
  elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
    set(case "${CMAKE_MATCH_1}")
    if(NOT case MATCHES "^DISABLED_")
      list(APPEND "cases_${suite}" "${case}")
    endif()
  endif()
endforeach()

set(properties WORKING_DIRECTORY "[==[${WORKING_DIRECTORY}]==]" ENVIRONMENT "[==[${ENVIRONMENT}]==]")
if(LABELS)
  list(APPEND properties LABELS "[==[${LABELS}]==]")
endif()
if(RUN_SERIAL)
  list(APPEND properties RUN_SERIAL TRUE)
endif()
list(JOIN properties " " properties)

set(script "")
# Adds a test of NAME running the cases FILTER gives, with `properties` and, when
# `skip` is set, told skipped where its one case was.
set(skip_property " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
function(add_entry name filter skip)
  set(extra "")
  if(skip)
    set(extra "${skip_property}")
  endif()
  string(APPEND script
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES ${properties}${extra})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

foreach(suite IN LISTS suites)
  if("${cases_${suite}}" STREQUAL "")
    continue()
  endif()
  if(suite IN_LIST per_case)
    foreach(case IN LISTS cases_${suite})
      # A case of its own can be told skipped; one among a suite's cases cannot.
      add_entry("${suite}.${case}" "${suite}.${case}" TRUE)
    endforeach()
  else()
    set(filter "")
    foreach(case IN LISTS cases_${suite})
      string(APPEND filter "${suite}.${case}:")
    endforeach()
    string(REGEX REPLACE ":$" "" filter "${filter}")
    add_entry("${suite}" "${filter}" FALSE)
  endif()
endforeach()

file(WRITE "${CTEST_FILE}" "${script}")
