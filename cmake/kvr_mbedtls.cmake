# mbedTLS 3.6 (long-term support), built from Debian's source package for
# every target and linked statically. scripts/setup fetches the original
# tarball with `apt-get source --download-only mbedtls` (checked by apt against
# the signed index) into build/deps/mbedtls; the repository holds no copy.
set(KVR_MBEDTLS_CACHE ${PROJECT_SOURCE_DIR}/build/deps/mbedtls CACHE PATH
    "Directory holding Debian's mbedtls_3.6.*.orig.tar.* source tarball")

file(GLOB kvr_mbedtls_tarballs ${KVR_MBEDTLS_CACHE}/mbedtls_3.6.*.orig.tar.*)
if(NOT kvr_mbedtls_tarballs)
  message(FATAL_ERROR "mbedTLS 3.6 source tarball not found in ${KVR_MBEDTLS_CACHE}: run scripts/setup linux")
endif()
list(SORT kvr_mbedtls_tarballs COMPARE NATURAL ORDER DESCENDING)
list(GET kvr_mbedtls_tarballs 0 kvr_mbedtls_tarball)
get_filename_component(kvr_mbedtls_name ${kvr_mbedtls_tarball} NAME)
string(REGEX REPLACE "^mbedtls_([0-9.]+)\\.orig.*" "\\1" KVR_MBEDTLS_VERSION ${kvr_mbedtls_name})

set(kvr_mbedtls_root ${PROJECT_BINARY_DIR}/deps)
set(kvr_mbedtls_source ${kvr_mbedtls_root}/mbedtls-${KVR_MBEDTLS_VERSION})
set(kvr_mbedtls_stamp ${kvr_mbedtls_root}/${kvr_mbedtls_name}.unpacked)
if(NOT EXISTS ${kvr_mbedtls_stamp})
  message(STATUS "Unpacking ${kvr_mbedtls_name}")
  file(REMOVE_RECURSE ${kvr_mbedtls_source})
  file(ARCHIVE_EXTRACT INPUT ${kvr_mbedtls_tarball} DESTINATION ${kvr_mbedtls_root})
  if(NOT EXISTS ${kvr_mbedtls_source}/CMakeLists.txt)
    message(FATAL_ERROR "${kvr_mbedtls_name} did not unpack into ${kvr_mbedtls_source}")
  endif()
  file(TOUCH ${kvr_mbedtls_stamp})
endif()
message(STATUS "mbedTLS ${KVR_MBEDTLS_VERSION} from ${kvr_mbedtls_tarball}")

set(ENABLE_PROGRAMS OFF CACHE BOOL "" FORCE)
set(ENABLE_TESTING OFF CACHE BOOL "" FORCE)
set(MBEDTLS_FATAL_WARNINGS OFF CACHE BOOL "" FORCE)
set(USE_STATIC_MBEDTLS_LIBRARY ON CACHE BOOL "" FORCE)
set(USE_SHARED_MBEDTLS_LIBRARY OFF CACHE BOOL "" FORCE)
set(DISABLE_PACKAGE_CONFIG_AND_INSTALL ON CACHE BOOL "" FORCE)
set(GEN_FILES OFF CACHE BOOL "" FORCE)
set(MBEDTLS_USER_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/mbedtls_user_config.h CACHE FILEPATH "" FORCE)
add_subdirectory(${kvr_mbedtls_source} ${PROJECT_BINARY_DIR}/mbedtls EXCLUDE_FROM_ALL SYSTEM)
