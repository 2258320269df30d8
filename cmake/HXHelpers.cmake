# hx_add_gtest(<name> SOURCES <files...> [LIBS <targets...>])
# One test program per area; every case is registered with CTest on its own so ctest -j spreads them.
function(hx_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endfunction()
