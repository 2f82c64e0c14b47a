# The two fixed texts are compiled in from their source files; the custom
# command regenerates the C++ source whenever either text changes.
set(HF_EXPORT_EMBEDDED_CC ${CMAKE_CURRENT_BINARY_DIR}/generated/hf_export/embedded_texts.cc)
set(HF_EXPORT_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/hf_export/tokenization_vantri_tokenizer.py)
set(HF_EXPORT_README ${CMAKE_CURRENT_SOURCE_DIR}/src/hf_export/export_readme.md)
add_custom_command(
  OUTPUT ${HF_EXPORT_EMBEDDED_CC}
  COMMAND ${CMAKE_COMMAND} -DSCRIPT=${HF_EXPORT_SCRIPT} -DREADME=${HF_EXPORT_README}
          -DOUT=${HF_EXPORT_EMBEDDED_CC} -P ${CMAKE_CURRENT_SOURCE_DIR}/src/hf_export/embed_texts.cmake
  DEPENDS ${HF_EXPORT_SCRIPT} ${HF_EXPORT_README}
          ${CMAKE_CURRENT_SOURCE_DIR}/src/hf_export/embed_texts.cmake
  COMMENT "Embedding the tokenizer script and README"
  VERBATIM)

list(APPEND CORE_SOURCES
  src/hf_export/export.cc
  src/hf_export/tokenizer_json.cc
  ${HF_EXPORT_EMBEDDED_CC}
)
list(APPEND TEST_SOURCES
  src/hf_export/export_test.cc
  src/hf_export/script_tables_test.cc
)
# The units compare the embedded bytes with the files they came from.
set_source_files_properties(src/hf_export/export_test.cc PROPERTIES
  COMPILE_DEFINITIONS "VT_HF_EXPORT_SCRIPT=\"${HF_EXPORT_SCRIPT}\";VT_HF_EXPORT_README=\"${HF_EXPORT_README}\"")
