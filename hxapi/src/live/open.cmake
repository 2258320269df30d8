# Opening and probing, stream modes and stream enables of the live camera object, with their tests.
# Included from this folder's CMakeLists.txt after hxapi_live is defined.
target_sources(hxapi_live PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CameraOpen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamChoices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamModeTables.cpp)
target_link_libraries(hxapi_live PUBLIC platform_process)
# The object's operations reach these bodies only when they are part of the target.
target_compile_definitions(hxapi_live PRIVATE HX_LIVE_OPEN_BUILT)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../../tests/live/open/CMakeLists.txt)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../../tests/live/open ${CMAKE_CURRENT_BINARY_DIR}/tests-open)
endif()
