# Runs hxmsiaction against the action library on a registry store of its own.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/cameras "none\n")
set(ENV{HX_REGISTRY_PATH} ${WORK}/registry)
set(ENV{HX_SIMCAM_CONFIG} ${WORK}/cameras)

# The reboot marker's key does not exist yet: the driver action without an INF fails and says why.
execute_process(COMMAND ${TOOL} ${LIBRARY} UpdateDriverCA --data ${WORK}/missing.inf --verbose
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2)
  message(FATAL_ERROR "UpdateDriverCA exit ${status}, expected 2 (0x80070002): ${out} ${err}")
endif()
string(FIND "${out}" "UpdateDriverCA:  Starting Custom Action UpdateDriverCA..." started)
string(FIND "${out}" "UpdateDriverCA:  Error 0x80070002: UpdateDriverForPlugAndPlayDevices() failed for  hwid ROOT\\TAVRIXVD" failed)
string(FIND "${err}" "returned 2147942402 (0x80070002)" reported)
if(started EQUAL -1 OR failed EQUAL -1 OR reported EQUAL -1)
  message(FATAL_ERROR "unexpected output:\n${out}\n${err}")
endif()

# An INF and the add action: a new root node; a second run finds it and skips.
file(WRITE ${WORK}/vd.inf "[Version]\nClass=Image\nClassGuid={6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\n[Manufacturer]\nQ=Models\n[Models]\n\"Quorin(R) Tavrix(TM) 3D Camera Virtual Driver\"=Install,ROOT\\TAVRIXVD\n")
foreach(step AddDeviceCA UpdateDriverCA AddDeviceCA)
  execute_process(COMMAND ${TOOL} ${LIBRARY} ${step} --data ${WORK}/vd.inf RESULT_VARIABLE status OUTPUT_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${step} exit ${status}: ${out}")
  endif()
endforeach()
string(FIND "${out}" "AddDeviceCA:  Error 0x0: Quorin(R) Tavrix(TM) 3D Camera Virtual Driver count = 1. AddDevice step will be skipped." skipped)
if(skipped EQUAL -1)
  message(FATAL_ERROR "the second add did not find the device:\n${out}")
endif()

execute_process(COMMAND ${TOOL} ${LIBRARY} NoSuchExport RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 2)
  message(FATAL_ERROR "an unknown export exited ${status}")
endif()
file(REMOVE_RECURSE ${WORK})
