# The event message table of the agent program (Windows): windmc turns
# messages.mc into a binary table and a resource script, windres compiles the
# script into an object that is linked into the program.
#
# The message compiler copies the line ends of its input into the message
# text, and the text must end in CR LF ("%1 %2\r\n"), so the source is first
# written out with CR LF line ends whatever the checkout did to it.
set(KVR_MESSAGES_SOURCE ${CMAKE_CURRENT_LIST_DIR}/messages.mc)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KVR_MESSAGES_SOURCE})

function(kvr_add_message_table target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/messages)
  file(MAKE_DIRECTORY ${dir})
  file(READ ${KVR_MESSAGES_SOURCE} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${dir}/messages.mc "${text}")

  add_custom_command(
    OUTPUT ${dir}/messages.rc ${dir}/messages.h ${dir}/MSG00409.bin
    COMMAND ${CMAKE_MC_COMPILER} -h ${dir} -r ${dir} ${dir}/messages.mc
    DEPENDS ${dir}/messages.mc ${KVR_MESSAGES_SOURCE}
    COMMENT "Compiling the event message table"
    VERBATIM)
  add_custom_command(
    OUTPUT ${dir}/messages_res.o
    COMMAND ${CMAKE_RC_COMPILER} -I ${dir} -O coff -i ${dir}/messages.rc -o ${dir}/messages_res.o
    DEPENDS ${dir}/messages.rc ${dir}/MSG00409.bin
    COMMENT "Compiling the message table resource"
    VERBATIM)
  set_source_files_properties(${dir}/messages_res.o PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${dir}/messages_res.o)
endfunction()

# The application manifest (Windows): the supported Windows versions, without
# which version queries report Windows 8 on every later system, and long paths.
set(KVR_MANIFEST_SOURCE ${CMAKE_CURRENT_LIST_DIR}/kelvor_agentd.manifest)

function(kvr_add_manifest target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/manifest)
  file(MAKE_DIRECTORY ${dir})
  # 1 is the process's own manifest, 24 the RT_MANIFEST resource type.
  file(WRITE ${dir}/manifest.rc "1 24 \"${KVR_MANIFEST_SOURCE}\"\n")
  add_custom_command(
    OUTPUT ${dir}/manifest_res.o
    COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${dir}/manifest.rc -o ${dir}/manifest_res.o
    DEPENDS ${dir}/manifest.rc ${KVR_MANIFEST_SOURCE}
    COMMENT "Compiling the application manifest"
    VERBATIM)
  set_source_files_properties(${dir}/manifest_res.o PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${dir}/manifest_res.o)
endfunction()
