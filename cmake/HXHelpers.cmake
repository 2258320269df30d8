# hx_add_gtest(<name> SOURCES <files...> [LIBS <targets...>])
# One test program per area; every case is registered with CTest on its own so ctest -j spreads them.
function(hx_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endfunction()

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt.
macro(hx_add_subfolders)
  file(GLOB _hx_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _hx_children)
  foreach(_hx_child IN LISTS _hx_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_hx_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_hx_child}/CMakeLists.txt)
      add_subdirectory(${_hx_child})
    endif()
  endforeach()
endmacro()
