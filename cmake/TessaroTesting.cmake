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

# tessaro_add_test(NAME name SOURCES ... LIBS ... [OWN_MAIN] [LABELS ...]
#                  [RESOURCE_LOCK lock] [WORKING_DIRECTORY dir])
# One test executable; its cases are discovered at test time (under Wine for
# the Windows target, after the test script has made the prefix).
function(tessaro_add_test)
  cmake_parse_arguments(T "OWN_MAIN" "NAME;RESOURCE_LOCK;WORKING_DIRECTORY" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  tessaro_test_program(${T_NAME})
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
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
    PROPERTIES ${props})
endfunction()
