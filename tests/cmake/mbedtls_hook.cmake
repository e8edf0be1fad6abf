# kvr_mbedtls_hook on a small stand-in for mbedTLS's wrappers (cmake -P, with
# HOOK, DIR and CASE): "applied" puts the header and the call in their places
# once, however often it runs; "missing" and "twice" must stop with the reason.
include(${HOOK})
file(MAKE_DIRECTORY ${DIR})
set(wrapper ${DIR}/wrappers_${CASE}.h)
set(fallback [=[            /* Software Fallback */
            return( builtin( a, b ) );]=])
set(body "/* BEGIN-driver headers */\n/* END-driver headers */\nint f( int a, int b )\n{\n${fallback}\n}\n")
if(CASE STREQUAL "missing")
  string(REPLACE "Software Fallback" "Software fallback" body "${body}")
elseif(CASE STREQUAL "twice")
  string(APPEND body "int g( int a, int b )\n{\n${fallback}\n}\n")
endif()
file(WRITE ${wrapper} "${body}")

set(call [=[            status = kvr_x25519_transparent_key_agreement( a, b );
            if( status != 0 ) return( status );
]=])
foreach(round 1 2)
  kvr_mbedtls_hook(${wrapper} "${fallback}" "${call}")
endforeach()

file(READ ${wrapper} hooked)
set(expected "/* BEGIN-driver headers */\n#include \"kvr_psa_x25519.h\"\n/* END-driver headers */\nint f( int a, int b )\n{\n${call}${fallback}\n}\n")
if(NOT hooked STREQUAL expected)
  message(FATAL_ERROR "hooked wrapper differs:\n${hooked}\nexpected:\n${expected}")
endif()
message(STATUS "hooked once, in place")
