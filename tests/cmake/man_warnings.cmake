# Formats a manual page as man shows it and fails on any warning of groff.
execute_process(COMMAND man --warnings -E UTF-8 -l ${PAGE}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE warnings)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "man --warnings ${PAGE}: status ${rc}\n${warnings}")
endif()
