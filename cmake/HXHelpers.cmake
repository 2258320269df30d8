# The main of every test program: each process of a test runs with a registry (a copy of the build's,
# where scripts/register-tests makes the registrations), runtime folder, data folder and home of its
# own.
set(HX_TEST_REGISTRY ${CMAKE_BINARY_DIR}/registry)
add_library(hx_test_folders STATIC ${CMAKE_CURRENT_LIST_DIR}/test_folders.cpp)
target_compile_definitions(hx_test_folders PRIVATE HX_BUILD_REGISTRY="${HX_TEST_REGISTRY}")
add_library(hx_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
target_link_libraries(hx_test_main PUBLIC GTest::gtest hx_test_folders)
# The same folders for a test program without a test main: add_test(... COMMAND hx_test_env PROGRAM ...).
add_executable(hx_test_env ${CMAKE_CURRENT_LIST_DIR}/test_env.cpp)
target_link_libraries(hx_test_env PRIVATE hx_test_folders)

# hx_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <seconds, default 300>] [SERIAL])
# One test program per area; every case is registered with CTest on its own so ctest -j spreads them.
# SERIAL: its cases run with no other test beside them, for cases that compare a rate with the same
# run's rate a moment earlier, which other tests starting and ending would move.
function(hx_add_gtest name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(_serial "")
  if(ARG_SERIAL)
    set(_serial RUN_SERIAL TRUE)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock hx_test_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${ARG_TIMEOUT} ${_serial})
endfunction()

# hx_add_fuzzer(<name> ENTRY <files...> [LIBS <targets...>] [FUZZ_SOURCES <files...>]
#               [FUZZ_INCLUDES <dirs...>] [FUZZ_LINK <targets...>] [FUZZ_SYSTEM_LIBS <names...>]
#               [CORPUS <dir>] [MAX_LEN <bytes>] [SECONDS <s>])
# A libFuzzer target. ENTRY holds LLVMFuzzerTestOneInput. With a CORPUS, <name>_replay (the
# project's compiler, linked against LIBS) replays every seed under CTest in every build, so the
# sanitizer build replays them under ASan too. With HX_FUZZ, <name> is built by clang from ENTRY and
# FUZZ_SOURCES (the code under test, instrumented), linked with FUZZ_LINK as the build made them and
# with FUZZ_SYSTEM_LIBS; CTest runs it for SECONDS (default 5) with the "fuzz" label, adding new inputs to the build folder.
set(HX_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)
function(hx_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;MAX_LEN;SECONDS" "ENTRY;LIBS;FUZZ_SOURCES;FUZZ_INCLUDES;FUZZ_LINK;FUZZ_SYSTEM_LIBS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 5)
  endif()
  if(ARG_CORPUS)
    file(GLOB _seeds CONFIGURE_DEPENDS ${ARG_CORPUS}/*)
    add_executable(${name}_replay ${ARG_ENTRY} ${HX_FUZZ_REPLAY_MAIN})
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${_seeds})
  endif()
  if(NOT HX_FUZZ)
    return()
  endif()
  set(_out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
  set(_flags -std=c++20 -O1 -g -Wall -Wextra -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  if(HX_WERROR)
    list(APPEND _flags -Werror)
  endif()
  set(_includes "")
  foreach(_dir IN LISTS ARG_FUZZ_INCLUDES)
    list(APPEND _includes -I${_dir})
  endforeach()
  # Targets of the build by their files (they may be defined later), then system libraries.
  set(_link "")
  foreach(_target IN LISTS ARG_FUZZ_LINK)
    list(APPEND _link $<TARGET_FILE:${_target}>)
  endforeach()
  foreach(_library IN LISTS ARG_FUZZ_SYSTEM_LIBS)
    list(APPEND _link -l${_library})
  endforeach()
  # One object per source, each with its own header dependencies, then one link.
  set(_objects "")
  set(_index 0)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir)
  foreach(_source IN LISTS ARG_ENTRY ARG_FUZZ_SOURCES)
    get_filename_component(_source ${_source} ABSOLUTE)
    get_filename_component(_base ${_source} NAME_WE)
    set(_object ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir/${_index}_${_base}.o)
    add_custom_command(OUTPUT ${_object}
      COMMAND ${HX_CLANGXX} ${_flags} ${_includes} -MD -MF ${_object}.d -c ${_source} -o ${_object}
      DEPENDS ${_source}
      DEPFILE ${_object}.d
      COMMENT "Compiling ${_base} for the fuzz target ${name} with clang"
      VERBATIM)
    list(APPEND _objects ${_object})
    math(EXPR _index "${_index} + 1")
  endforeach()
  add_custom_command(OUTPUT ${_out}
    COMMAND ${HX_CLANGXX} ${_flags} ${_objects} ${_link} -Wl,-rpath,${CMAKE_LIBRARY_OUTPUT_DIRECTORY} -o ${_out}
    DEPENDS ${_objects} ${ARG_FUZZ_LINK}
    COMMENT "Linking the fuzz target ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${_out})
  # Crashes are written beside the build's corpus, never into the source tree.
  set(_run ${_out} -max_total_time=${ARG_SECONDS} -max_len=${ARG_MAX_LEN} -seed=1 -close_fd_mask=1
           -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-)
  if(ARG_CORPUS)
    # New inputs go to the build folder's corpus, never into the seed corpus.
    set(_found ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${_found})
    list(APPEND _run ${_found} ${ARG_CORPUS})
  endif()
  add_test(NAME ${name} COMMAND ${_run})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
