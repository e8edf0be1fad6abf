# Builds LIBRARY with one source more that includes HEADER (the project in
# upward_include/). EXPECT=fails: the build must stop because HEADER is not
# found, since LIBRARY does not link the library that holds it. EXPECT=compiles:
# LIBRARY links it, directly or through another library, and the build passes.
# Also takes SOURCE_DIR, BINARY_DIR and the caller's COMPILER, LAUNCHER and
# TOOLCHAIN (empty when not set).
file(REMOVE_RECURSE ${BINARY_DIR})
set(configure ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/upward_include -B ${BINARY_DIR}
    -DKVR_SOURCE_DIR=${SOURCE_DIR} -DPROBE_LIBRARY=${LIBRARY} -DPROBE_HEADER=${HEADER})
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
elseif(COMPILER)
  list(APPEND configure -DCMAKE_CXX_COMPILER=${COMPILER})
endif()
if(LAUNCHER)
  list(APPEND configure -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
execute_process(COMMAND ${configure} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the probe project did not configure:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target ${LIBRARY} --parallel 2
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT out MATCHES "upward_probe\\.cpp")
  message(FATAL_ERROR "the build of ${LIBRARY} did not compile the probe:\n${out}")
endif()
string(REGEX REPLACE "([.+])" "\\\\\\1" header_pattern "${HEADER}")
if(EXPECT STREQUAL "fails")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${LIBRARY} compiled an include of ${HEADER}, which it must not see:\n${out}")
  endif()
  if(NOT out MATCHES "'?${header_pattern}'?(: No such file or directory| file not found)")
    message(FATAL_ERROR "${LIBRARY} failed to build, but not for want of ${HEADER}:\n${out}")
  endif()
  message(STATUS "${LIBRARY} cannot include ${HEADER}")
elseif(EXPECT STREQUAL "compiles")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${LIBRARY} could not include ${HEADER} of a library it links:\n${out}")
  endif()
  message(STATUS "${LIBRARY} includes ${HEADER}")
else()
  message(FATAL_ERROR "EXPECT is fails or compiles, not '${EXPECT}'")
endif()
