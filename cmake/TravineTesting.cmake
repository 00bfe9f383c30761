# Test registration shared by every component.
find_package(GTest REQUIRED)
include(GoogleTest)

set(TRAVINE_TEST_ENV
  "LANG=C.UTF-8"
  "QT_QPA_PLATFORM=offscreen")

# travine_add_gtest(<target> LABEL <component> SOURCES ... [LIBS ...] [TIMEOUT seconds])
# Builds a GoogleTest executable and registers every test case with CTest under the label.
function(travine_add_gtest target)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "travine_add_gtest(${target}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} travine_test_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      LABELS "${T_LABEL}"
      TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "${TRAVINE_TEST_ENV}")
endfunction()

# travine_add_bench(<target> SOURCES ... [LIBS ...])
# Benchmarks are built with everything else but only run by hand (label bench, excluded in CI).
function(travine_add_bench target)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT TRAVINE_BENCH)
    return()
  endif()
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_LIBS})
  add_test(NAME ${target} COMMAND ${target} ${B_ARGS})
  set_tests_properties(${target} PROPERTIES LABELS bench TIMEOUT 1800)
endfunction()
