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

# kvr_platform_sources(OUT SOURCES...): the sources of this platform. Files
# named *_win32.cpp or inside a win32/ folder are Windows only; *_posix.cpp
# and files inside a linux/ folder are for the other target.
function(kvr_platform_sources out)
  set(sources)
  foreach(src IN LISTS ARGN)
    if((src MATCHES "_win32\\.cpp$" OR src MATCHES "(^|/)win32/") AND NOT WIN32)
      continue()
    endif()
    if((src MATCHES "_posix\\.cpp$" OR src MATCHES "(^|/)linux/") AND WIN32)
      continue()
    endif()
    list(APPEND sources ${src})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# kvr_library(NAME SOURCES...): a static library of the project, built from
# the sources of this platform, one library per folder.
function(kvr_library name)
  kvr_platform_sources(sources ${ARGN})
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC kvr_build_options)
  kvr_expose_folder(${name})
  set_property(GLOBAL APPEND PROPERTY KVR_LIBRARIES ${name})
endfunction()

# kvr_expose_folder(NAME): the headers of the library's folder, included as
# "<folder>/header.h", are visible to the library and to what links it, and to
# nothing else. A shared root such as src/libs would let any file include any
# library, so an upward include would compile; instead each library gets an
# include root of its own in the build tree that holds one link, named after
# the folder, to the folder.
function(kvr_expose_folder name)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  get_property(owner GLOBAL PROPERTY KVR_FOLDER_OWNER_${folder})
  if(owner)
    message(FATAL_ERROR "libraries ${owner} and ${name} both live in a folder named ${folder}: "
                        "give each library a folder of its own")
  endif()
  set_property(GLOBAL PROPERTY KVR_FOLDER_OWNER_${folder} ${name})
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${root})
endfunction()

# kvr_check_library_layers(): links between the project's libraries go one
# way, from the program down to the log and the base helpers. A cycle fails
# the configuration and names the libraries that form it. Called once every
# library is defined.
function(kvr_check_library_layers)
  get_property(libraries GLOBAL PROPERTY KVR_LIBRARIES)
  foreach(library IN LISTS libraries)
    kvr_visit_library_links(${library} "")
  endforeach()
endfunction()

function(kvr_visit_library_links library path)
  if(library IN_LIST path)
    list(APPEND path ${library})
    string(JOIN " -> " cycle ${path})
    message(FATAL_ERROR "library link cycle: ${cycle}")
  endif()
  get_property(done GLOBAL PROPERTY KVR_LINKS_CHECKED_${library})
  if(done)
    return()
  endif()
  list(APPEND path ${library})
  get_property(libraries GLOBAL PROPERTY KVR_LIBRARIES)
  get_target_property(links ${library} LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(link IN_LIST libraries)
      kvr_visit_library_links(${link} "${path}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY KVR_LINKS_CHECKED_${library} TRUE)
endfunction()
