# Build-time hooks into mbedTLS's generated PSA driver wrappers (see
# kvr_mbedtls.cmake for why and where).

# kvr_mbedtls_hook(FILE ANCHOR TEXT [ANCHOR TEXT]...): TEXT goes in just before
# ANCHOR. The pairs are read from ARGV<n>, which keeps the semicolons of C.
function(kvr_mbedtls_hook file)
  file(READ ${file} content)
  if(content MATCHES "kvr_x25519_transparent_")
    return()
  endif()
  set(header_anchor "/* END-driver headers */")
  set(header_text "#include \"kvr_psa_x25519.h\"\n")
  math(EXPR last_pair "${ARGC} - 2")
  foreach(i RANGE -1 ${last_pair} 2)
    if(i EQUAL -1)
      set(anchor "${header_anchor}")
      set(text "${header_text}")
    else()
      math(EXPR j "${i} + 1")
      set(anchor "${ARGV${i}}")
      set(text "${ARGV${j}}")
    endif()
    string(FIND "${content}" "${anchor}" first)
    string(FIND "${content}" "${anchor}" last REVERSE)
    if(first EQUAL -1 OR NOT first EQUAL last)
      message(FATAL_ERROR "${file}: no single place for the X25519 driver before \"${anchor}\"; "
                          "the hook needs updating for this mbedTLS version")
    endif()
    string(SUBSTRING "${content}" 0 ${first} head)
    string(SUBSTRING "${content}" ${first} -1 tail)
    set(content "${head}${text}${tail}")
  endforeach()
  file(WRITE ${file} "${content}")
endfunction()
