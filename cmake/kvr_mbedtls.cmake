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
# The unpacked tree carries our hook (below): a changed hook unpacks afresh.
file(MD5 ${CMAKE_CURRENT_LIST_DIR}/kvr_mbedtls_hook.cmake kvr_hook_sum)
file(MD5 ${CMAKE_CURRENT_LIST_FILE} kvr_build_sum)
string(MD5 kvr_hook_sum "${kvr_hook_sum}${kvr_build_sum}")
string(SUBSTRING ${kvr_hook_sum} 0 12 kvr_hook_sum)
set(kvr_mbedtls_stamp ${kvr_mbedtls_root}/${kvr_mbedtls_name}.${kvr_hook_sum}.unpacked)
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

# X25519 through our PSA driver (src/libs/kvrtls/mbedtls_accel). mbedTLS 3.6
# writes the dispatch of generate_key and key_agreement by hand in its driver
# templates (only p256-m is named there; the JSON driver descriptions reach no
# further than import and export), so regenerating the wrappers cannot add a
# driver to them. Instead each of the three dispatch points gets one call just
# ahead of the built-in code, which stays the fallback, and the two wrapper
# files include the driver's header. Each place is found by the text of the
# fallback that follows it, which must occur exactly once: a tarball whose
# wrappers differ stops the configuration here rather than building without
# the driver.
include(${CMAKE_CURRENT_LIST_DIR}/kvr_mbedtls_hook.cmake)

kvr_mbedtls_hook(${kvr_mbedtls_source}/library/psa_crypto_driver_wrappers.h
  [=[            }
#endif /* PSA_CRYPTO_ACCELERATOR_DRIVER_PRESENT */

            /* Software fallback */
            status = psa_generate_key_internal(]=]
  [=[                status = kvr_x25519_transparent_generate_key( attributes, key_buffer,
                             key_buffer_size, key_buffer_length );
                if( status != PSA_ERROR_NOT_SUPPORTED )
                    break;
]=]
  [=[#endif /* PSA_CRYPTO_ACCELERATOR_DRIVER_PRESENT */

            /* Software Fallback */
            status = psa_key_agreement_raw_builtin(]=]
  [=[            status = kvr_x25519_transparent_key_agreement( attributes, key_buffer,
                         key_buffer_size, alg, peer_key, peer_key_length,
                         shared_secret, shared_secret_size, shared_secret_length );
            if( status != PSA_ERROR_NOT_SUPPORTED )
                return( status );
]=])
kvr_mbedtls_hook(${kvr_mbedtls_source}/library/psa_crypto_driver_wrappers_no_static.c
  [=[#endif /* PSA_CRYPTO_ACCELERATOR_DRIVER_PRESENT */
            /* Fell through, meaning no accelerator supports this operation */
            return( psa_export_public_key_internal(]=]
  [=[            status = kvr_x25519_transparent_export_public_key( attributes,
                         key_buffer, key_buffer_size, data, data_size, data_length );
            if( status != PSA_ERROR_NOT_SUPPORTED )
                return( status );
]=])

set(ENABLE_PROGRAMS OFF CACHE BOOL "" FORCE)
set(ENABLE_TESTING OFF CACHE BOOL "" FORCE)
set(MBEDTLS_FATAL_WARNINGS OFF CACHE BOOL "" FORCE)
set(USE_STATIC_MBEDTLS_LIBRARY ON CACHE BOOL "" FORCE)
set(USE_SHARED_MBEDTLS_LIBRARY OFF CACHE BOOL "" FORCE)
set(DISABLE_PACKAGE_CONFIG_AND_INSTALL ON CACHE BOOL "" FORCE)
set(GEN_FILES OFF CACHE BOOL "" FORCE)
set(MBEDTLS_USER_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/mbedtls_user_config.h CACHE FILEPATH "" FORCE)
add_subdirectory(${kvr_mbedtls_source} ${PROJECT_BINARY_DIR}/mbedtls EXCLUDE_FROM_ALL SYSTEM)

target_sources(mbedcrypto PRIVATE ${PROJECT_SOURCE_DIR}/src/libs/kvrtls/mbedtls_accel/kvr_psa_x25519.c
                                  ${PROJECT_SOURCE_DIR}/src/libs/kvrtls/mbedtls_accel/kvr_sha256.c)
target_include_directories(mbedcrypto PRIVATE ${PROJECT_SOURCE_DIR}/src/libs/kvrtls/mbedtls_accel)
# HACL*'s field arithmetic is written as small loops over five limbs: at -O2
# GCC keeps them as loops, and a scalar multiplication costs about 2.7 times
# what it costs with them unrolled at -O3.
target_compile_options(everest PRIVATE -O3)
