# Options every target of the project compiles and links with.
add_library(kvr_build_options INTERFACE)
target_compile_options(kvr_build_options INTERFACE -Wall -Wextra)

if(WIN32)
  target_compile_definitions(kvr_build_options INTERFACE
    __USE_MINGW_ANSI_STDIO=1 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
    _WIN32_WINNT=0x0601)
  # One self-contained executable: no MinGW run-time DLLs beside it.
  target_link_options(kvr_build_options INTERFACE -static -static-libgcc -static-libstdc++)
else()
  target_compile_definitions(kvr_build_options INTERFACE _GNU_SOURCE _FILE_OFFSET_BITS=64)
  find_package(Threads REQUIRED)
  target_link_libraries(kvr_build_options INTERFACE Threads::Threads)
endif()

if(KVR_SANITIZE)
  set(kvr_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(kvr_build_options INTERFACE ${kvr_san})
  target_link_options(kvr_build_options INTERFACE ${kvr_san})
endif()

# kvr_library(NAME SOURCES...): a static library of the project; sources named
# *_win32.cpp or *_posix.cpp are kept only on their own platform.
function(kvr_library name)
  set(sources)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_win32\\.cpp$" AND NOT WIN32)
      continue()
    endif()
    if(src MATCHES "_posix\\.cpp$" AND WIN32)
      continue()
    endif()
    list(APPEND sources ${src})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC kvr_build_options)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src/libs ${PROJECT_BINARY_DIR}/generated)
endfunction()
