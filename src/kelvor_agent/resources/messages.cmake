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
