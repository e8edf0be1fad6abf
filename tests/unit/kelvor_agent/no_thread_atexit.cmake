# Fails when the program links the run time's thread_local destructor support:
# under MinGW that runs each destructor on storage already freed (see
# kvrbase/per_thread.h, which per-thread objects with destructors use).
execute_process(COMMAND "${NM}" "${PROGRAM}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${PROGRAM}")
endif()
if(NOT symbols MATCHES "__emutls_get_address")
  message(FATAL_ERROR "no emulated thread-local storage in ${PROGRAM}: the check reads the wrong file")
endif()
if(symbols MATCHES "__cxa_thread_atexit")
  message(FATAL_ERROR "${PROGRAM} has a thread_local object with a destructor; use per_thread<T> instead")
endif()
