# zuv41_embed(<out_var> <symbol> <file>)
# Turns <file> into a generated C++ source defining
#   extern const std::string_view <symbol>;
# holding the file's exact bytes. The source is regenerated when the file changes.
function(zuv41_embed out_var symbol file)
  get_filename_component(abs "${file}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed/${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${abs} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake"
    DEPENDS "${abs}" "${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake"
    COMMENT "Embedding ${file}"
    VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
