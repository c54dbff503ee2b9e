# zelqora_message_table(TARGET MC_FILE): compiles a message text file with windmc (-U: the
# table in UTF-16, as FormatMessageW and the Event Viewer read it) and links the resulting
# resource into TARGET, a Windows program. Its texts are then what the Event Log shows for
# the program's events.
function(zelqora_message_table target mc)
  find_program(ZELQORA_WINDMC NAMES x86_64-w64-mingw32-windmc windmc REQUIRED)
  get_filename_component(name ${mc} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-${name})
  add_custom_command(
    OUTPUT ${out}/${name}.rc ${out}/${name}.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${ZELQORA_WINDMC} -U -h ${out} -r ${out} ${mc}
    DEPENDS ${mc}
    COMMENT "Compiling the message table ${name}.mc"
    VERBATIM)
  enable_language(RC)
  target_sources(${target} PRIVATE ${out}/${name}.rc)
  # windres finds the table's .bin beside the .rc through the include path.
  set_source_files_properties(${out}/${name}.rc PROPERTIES COMPILE_FLAGS "-I${out}")
endfunction()
