# Test registration shared by every component.
find_package(GTest REQUIRED)
include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/TravinePch.cmake)

# Every test runs with these, whatever the calling shell holds. The runtime folder lives in the
# build tree and is created with mode 0700 as Qt expects.
set(TRAVINE_TEST_RUNTIME_DIR ${CMAKE_BINARY_DIR}/test-runtime)
file(MAKE_DIRECTORY ${TRAVINE_TEST_RUNTIME_DIR})
file(CHMOD ${TRAVINE_TEST_RUNTIME_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# TRAVINE_UNDER_CTEST comes first: it tells a test that it runs under CTest, and it would be the
# one entry left if the list were ever flattened again.
set(TRAVINE_TEST_ENV
  "TRAVINE_UNDER_CTEST=1"
  "LANG=C.UTF-8"
  "QT_QPA_PLATFORM=offscreen"
  "XDG_RUNTIME_DIR=${TRAVINE_TEST_RUNTIME_DIR}")
if(TRAVINE_ASAN)
  list(APPEND TRAVINE_TEST_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan-suppressions.txt")
endif()

# travine_add_gtest(<target> LABEL <component> SOURCES ... [LIBS ...] [TIMEOUT seconds] [PCH kind])
# Builds a GoogleTest executable and registers every test case with CTest under the label.
# PCH qt_widgets precompiles the Qt Widgets, QTest and GoogleTest headers (see TravinePch.cmake).
function(travine_add_gtest target)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;PCH" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "travine_add_gtest(${target}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Sanitized code runs several times slower; SpatiaLite's text parser alone takes a fresh
  # quarter megabyte for every geometry it reads, which the sanitizer's allocator maps and clears.
  if(TRAVINE_ASAN OR TRAVINE_TSAN)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 5")
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} travine_test_support GTest::gmock GTest::gtest_main)
  # The tests' own sources are mostly GoogleTest's expanded macros: -O1 compiles them about a fifth
  # faster than -O2, and the code under test keeps the libraries' flags.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  if(T_PCH)
    travine_precompile(${target} ${T_PCH}_test)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      LABELS "${T_LABEL}"
      TIMEOUT ${T_TIMEOUT})
  # gtest_discover_tests flattens the values it passes on, so a list such as the environment
  # would lose every entry but the first. The environment is set by a second include file that
  # CTest reads after the one that lists the discovered tests.
  set(_env_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_env.cmake)
  file(WRITE ${_env_file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${TRAVINE_TEST_ENV}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_env_file})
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

# travine_add_fuzz(<target> SOURCES ... [LIBS ...])
# A libFuzzer target (TRAVINE_FUZZ with clang only; not a CTest test). Configure a separate
# build with clang, TRAVINE_FUZZ and TRAVINE_ASAN, so that the code under test carries the
# sanitizers and the coverage that guides the fuzzer:
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
#         -DTRAVINE_FUZZ=ON -DTRAVINE_ASAN=ON -DTRAVINE_BENCH=OFF
#   cmake --build build-fuzz --target acs_reply_fuzz && build-fuzz/tests/acsbridge/acs_reply_fuzz -runs=1000000
if(TRAVINE_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
function(travine_add_fuzz target)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TRAVINE_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "TRAVINE_FUZZ needs clang; ${target} is skipped")
    return()
  endif()
  add_executable(${target} ${F_SOURCES})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
