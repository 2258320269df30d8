# Bodies of the depth, imager, picture, emitter and factory operations of the live camera object.
# Included from this folder's CMakeLists.txt after hxapi_live is defined.
target_sources(hxapi_live PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DepthSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImagerControls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PictureControls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EmitterStatus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FactoryOperations.cpp)

# A calibration write rebuilds the mode tables; until their builders are part of the target, the
# write is refused. Decided once the whole folder has been read.
function(hx_live_calibration_mode_tables)
  get_target_property(_sources hxapi_live SOURCES)
  if(_sources MATCHES "StreamModeTables\\.cpp")
    target_sources(hxapi_live PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/CalibrationModeTables.cpp)
  else()
    target_sources(hxapi_live PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/CalibrationModeTablesMissing.cpp)
  endif()
endfunction()
cmake_language(DEFER CALL hx_live_calibration_mode_tables)
