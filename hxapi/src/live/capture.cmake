# Capture, grab and frame access, the client buffer callbacks and the recorder's grab hooks.
# Included from this folder's CMakeLists.txt after hxapi_live is defined.
target_sources(hxapi_live PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CaptureControl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecorderGrab.cpp)
target_link_libraries(hxapi_live PUBLIC hxapi_frame)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../../tests/live/capture/CMakeLists.txt)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../../tests/live/capture ${CMAKE_CURRENT_BINARY_DIR}/tests-capture)
endif()
