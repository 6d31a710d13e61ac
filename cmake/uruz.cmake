# uruz_gtest_group(TARGET INDEX FILTER [LABELS l] [RUN_SERIAL] [PER_CASE suites]):
# once TARGET is built, registers with CTest its gtest cases that match FILTER (a
# gtest filter; empty for all), one test per suite, or per case for the suites
# PER_CASE names (':'-separated), each with the given labels (cmake/gtest_suites.cmake).
function(uruz_gtest_group target index filter)
  cmake_parse_arguments(ARG "RUN_SERIAL" "LABELS;PER_CASE" "" ${ARGN})
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_${index}.cmake")
  set(serial FALSE)
  if(ARG_RUN_SERIAL)
    set(serial TRUE)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DTEST_EXECUTABLE=$<TARGET_FILE:${target}>" "-DTEST_FILTER=${filter}"
            "-DCTEST_FILE=${ctest_file}" "-DWORKING_DIRECTORY=${CMAKE_SOURCE_DIR}"
            "-DENVIRONMENT=URUZ_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "-DLABELS=${ARG_LABELS}" "-DRUN_SERIAL=${serial}"
            "-DPER_CASE=${ARG_PER_CASE}" -P "${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_${index}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# uruz_discover_tests(TARGET [THREAD_TESTS filter] [STRESS_TESTS filter]
# [ONE_THREAD_TESTS filter] [PER_CASE suites]): registers the target's gtest cases
# with CTest, a test for each suite (or for each case of the suites PER_CASE names).
# Those matching the gtest filter THREAD_TESTS (suites whose cases race threads
# against each other) carry the label "threads", which the tsan preset runs; those
# matching STRESS_TESTS (a part of them that loads every CPU for seconds) also run
# alone, so they never starve the time limits of tests running beside them. With
# THREAD_TESTS "*", ONE_THREAD_TESTS names the suites that run on the calling thread
# alone (the document readers, say): ThreadSanitizer has nothing to find there, so
# they go without the label.
function(uruz_discover_tests target)
  cmake_parse_arguments(ARG "" "THREAD_TESTS;STRESS_TESTS;ONE_THREAD_TESTS;PER_CASE" "" ${ARGN})
  set(common PER_CASE "${ARG_PER_CASE}")
  if(NOT ARG_THREAD_TESTS)
    uruz_gtest_group(${target} 0 "" ${common})
    return()
  endif()
  if(ARG_ONE_THREAD_TESTS AND NOT ARG_THREAD_TESTS STREQUAL "*")
    message(FATAL_ERROR "uruz_discover_tests(${target}): ONE_THREAD_TESTS needs THREAD_TESTS \"*\"")
  endif()
  # What the plainly labelled cases leave out: the stress cases, registered apart,
  # and the suites on one thread.
  set(left_out "${ARG_STRESS_TESTS}")
  if(ARG_ONE_THREAD_TESTS AND left_out)
    string(APPEND left_out ":${ARG_ONE_THREAD_TESTS}")
  elseif(ARG_ONE_THREAD_TESTS)
    set(left_out "${ARG_ONE_THREAD_TESTS}")
  endif()
  if(ARG_STRESS_TESTS)
    uruz_gtest_group(${target} 1 "${ARG_STRESS_TESTS}" ${common} LABELS threads RUN_SERIAL)
  endif()
  if(left_out)
    uruz_gtest_group(${target} 2 "${ARG_THREAD_TESTS}-${left_out}" ${common} LABELS threads)
  else()
    uruz_gtest_group(${target} 2 "${ARG_THREAD_TESTS}" ${common} LABELS threads)
  endif()
  if(ARG_ONE_THREAD_TESTS)
    uruz_gtest_group(${target} 3 "${ARG_ONE_THREAD_TESTS}" ${common})
  elseif(NOT ARG_THREAD_TESTS STREQUAL "*")
    if(ARG_STRESS_TESTS)
      uruz_gtest_group(${target} 3 "-${ARG_THREAD_TESTS}:${ARG_STRESS_TESTS}" ${common})
    else()
      uruz_gtest_group(${target} 3 "-${ARG_THREAD_TESTS}" ${common})
    endif()
  endif()
endfunction()

# uruz_test_code(TARGET): marks a target that holds test code only. Its own sources
# compile at -O0 with line tables, whatever the build type and the sanitizers set,
# in six tenths of the compiler time of -O1: what the tests exercise is the
# libraries, which keep their flags. They share a precompiled header of their own,
# built the same way (uruz_pch_test): g++ uses no header precompiled with
# optimisation in a compile without it.
function(uruz_test_code target)
  target_compile_options(${target} PRIVATE -O0 -g1)
  if(NOT target STREQUAL "uruz_pch_test")
    target_precompile_headers(${target} REUSE_FROM uruz_pch_test)
  endif()
endfunction()

# uruz_thread_test_sources(VAR FILTER): under ThreadSanitizer, which runs only the
# cases labelled "threads", keeps in the list VAR the sources that define a suite
# FILTER names ("Suite.*" entries) and those that define none (the tests' helpers);
# the rest would be compiled and never run. Each source kept stays in the unity
# batch it has in the whole list (UNITY_GROUP), so no two sources meet that never
# met before; VAR_grouped tells the caller to build its target in that mode. A
# filter of another form keeps every source.
function(uruz_thread_test_sources var filter)
  if(NOT URUZ_TSAN OR NOT filter MATCHES "^[A-Za-z0-9_]+\\.\\*(:[A-Za-z0-9_]+\\.\\*)*$")
    return()
  endif()
  string(REPLACE ".*" "" suites "${filter}")
  string(REPLACE ":" ";" suites "${suites}")
  set(kept)
  set(index 0)
  foreach(src IN LISTS ${var})
    file(STRINGS "${src}" defined REGEX "^(TEST|TEST_F|TYPED_TEST)\\([A-Za-z0-9_]+,")
    set(keep TRUE)
    if(defined)
      set(keep FALSE)
      foreach(line IN LISTS defined)
        string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
        if(suite IN_LIST suites)
          set(keep TRUE)
          break()
        endif()
      endforeach()
    endif()
    if(keep)
      math(EXPR batch "${index} / ${CMAKE_UNITY_BUILD_BATCH_SIZE}")
      set_source_files_properties("${src}" PROPERTIES UNITY_GROUP "batch_${batch}")
      list(APPEND kept "${src}")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${var} "${kept}" PARENT_SCOPE)
  set(${var}_grouped TRUE PARENT_SCOPE)
endfunction()

# uruz_library(NAME DIR [DEPS ...] [TEST_DEPS ...] [THREAD_TESTS filter]
# [STRESS_TESTS filter] [ONE_THREAD_TESTS filter]): a static
# library of every .cpp under DIR/src, and, when tests are on, one test binary of
# every *_test.cpp under DIR/tests. Sources are globbed so a new file needs no edit
# here.
function(uruz_library name dir)
  cmake_parse_arguments(ARG "" "THREAD_TESTS;STRESS_TESTS;ONE_THREAD_TESTS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/src/*.cpp")
  if(NOT srcs)
    set(srcs "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${dir}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM uruz_pch)

  if(URUZ_BUILD_TESTS)
    file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS "${dir}/tests/*.cpp")
    uruz_thread_test_sources(test_srcs "${ARG_THREAD_TESTS}")
    if(test_srcs)
      add_executable(${name}_tests ${test_srcs})
      target_include_directories(${name}_tests PRIVATE "${dir}/tests")
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      if(test_srcs_grouped)
        set_target_properties(${name}_tests PROPERTIES UNITY_BUILD_MODE GROUP)
      endif()
      uruz_test_code(${name}_tests)
      uruz_discover_tests(${name}_tests THREAD_TESTS "${ARG_THREAD_TESTS}" STRESS_TESTS "${ARG_STRESS_TESTS}"
        ONE_THREAD_TESTS "${ARG_ONE_THREAD_TESTS}")
    endif()
  endif()
endfunction()
