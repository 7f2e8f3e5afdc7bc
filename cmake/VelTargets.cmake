# Helpers that keep the per-package CMakeLists short.

# vel_add_tests(<name> SOURCES ... LIBS ...): one GoogleTest binary per package,
# each test registered with CTest on its own so failures are reported one by one.
function(vel_add_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VEL_BUILD_TESTS OR NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main vel_options)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "VEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
