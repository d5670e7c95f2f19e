# GoogleTest for both targets: the packaged libgtest on Linux, the Debian
# source tree built with the cross compiler for Windows.
if(NOT TESSARO_BUILD_TESTS)
  return()
endif()
include(GoogleTest)
if(TESSARO_WINDOWS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(tessaro_gtest INTERFACE)
  target_link_libraries(tessaro_gtest INTERFACE gtest gmock)
  add_library(tessaro_gtest_main INTERFACE)
  target_link_libraries(tessaro_gtest_main INTERFACE gtest_main gmock)
else()
  find_package(GTest REQUIRED)
  find_package(Threads REQUIRED)
  add_library(tessaro_gtest INTERFACE)
  target_link_libraries(tessaro_gtest INTERFACE GTest::gtest GTest::gmock Threads::Threads)
  add_library(tessaro_gtest_main INTERFACE)
  target_link_libraries(tessaro_gtest_main INTERFACE GTest::gtest_main GTest::gmock Threads::Threads)
endif()

# What ./dev.sh test builds: every test executable and every program a test
# runs (tessaro_test_program), without the benchmarks and their peer
# libraries, which no test needs.
add_custom_target(tessaro_test_programs)
function(tessaro_test_program)
  add_dependencies(tessaro_test_programs ${ARGN})
endfunction()

# Where each Windows test executable writes its GoogleTest results (one XML
# file per executable, named after it), which ./dev.sh test counts case by
# case.
set(TESSARO_TEST_RESULTS_DIR ${CMAKE_BINARY_DIR}/test-results)

# tessaro_register_gtest(target WORKING_DIRECTORY dir PROPERTIES ...)
# On Linux each case of the executable is its own test, discovered at test
# time. Under Wine a process costs far more to start than a native one, so on
# the Windows target the executable is one test that runs all its cases in
# one process and writes their results to TESSARO_TEST_RESULTS_DIR; a failing
# case fails it, and the console output names the case.
function(tessaro_register_gtest target)
  cmake_parse_arguments(R "" "WORKING_DIRECTORY" "PROPERTIES" ${ARGN})
  tessaro_test_program(${target})
  if(TESSARO_WINDOWS)
    add_test(NAME ${target}
      COMMAND ${target} --gtest_output=xml:Z:${TESSARO_TEST_RESULTS_DIR}/${target}.xml
      WORKING_DIRECTORY ${R_WORKING_DIRECTORY})
    if(R_PROPERTIES)
      set_tests_properties(${target} PROPERTIES ${R_PROPERTIES})
    endif()
  else()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY ${R_WORKING_DIRECTORY}
      PROPERTIES ${R_PROPERTIES})
  endif()
endfunction()

# tessaro_add_test(NAME name SOURCES ... LIBS ... [OWN_MAIN] [LABELS ...]
#                  [RESOURCE_LOCK lock] [WORKING_DIRECTORY dir])
# One test executable, registered with tessaro_register_gtest.
function(tessaro_add_test)
  cmake_parse_arguments(T "OWN_MAIN" "NAME;RESOURCE_LOCK;WORKING_DIRECTORY" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_OWN_MAIN)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tessaro_gtest)
  else()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tessaro_gtest_main)
  endif()
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  set(props LABELS "${T_LABELS}")
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  tessaro_register_gtest(${T_NAME} WORKING_DIRECTORY ${T_WORKING_DIRECTORY} PROPERTIES ${props})
endfunction()
