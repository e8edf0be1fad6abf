# Generates kvr_version.h with the version, the git revision and the release date.
set(KVR_REVISION "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=10 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE kvr_git_rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE kvr_git_rc ERROR_QUIET)
  if(kvr_git_rc EQUAL 0 AND kvr_git_rev)
    set(KVR_REVISION ${kvr_git_rev})
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvr_version.h.in
  ${PROJECT_BINARY_DIR}/generated/kvr_version.h @ONLY)
# What includes kvr_version.h links this.
add_library(kvr_version INTERFACE)
target_include_directories(kvr_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
