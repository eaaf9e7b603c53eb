# Turns the prompt template tree into one C++ source: every file under ROOT/templates becomes a
# byte string in a table of (path relative to ROOT, contents). Run as
#   cmake -DROOT=<folder holding "templates"> -DOUT=<generated .cpp> -P EmbedTemplates.cmake
if(NOT ROOT OR NOT OUT)
  message(FATAL_ERROR "EmbedTemplates.cmake needs ROOT and OUT")
endif()

file(GLOB_RECURSE _files RELATIVE ${ROOT} ${ROOT}/templates/*)
list(SORT _files)

set(_body "")
set(_table "")
set(_n 0)
foreach(_f ${_files})
  file(READ ${ROOT}/${_f} _hex HEX)
  string(LENGTH "${_hex}" _hexlen)
  math(EXPR _len "${_hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _esc "${_hex}")
  string(APPEND _body "constexpr char kFile${_n}[] = \"${_esc}\";\n")
  string(APPEND _table "    {\"${_f}\", std::string_view(kFile${_n}, ${_len})},\n")
  math(EXPR _n "${_n} + 1")
endforeach()

set(_out "// Generated from the template tree at build time; do not edit.\n")
string(APPEND _out "#include \"ai/prompts/embedded.h\"\n\n")
string(APPEND _out "namespace ai::prompts::embedded {\nnamespace {\n${_body}}  // namespace\n\n")
string(APPEND _out "const File kFiles[] = {\n${_table}};\nconst size_t kFileCount = ${_n};\n\n")
string(APPEND _out "}  // namespace ai::prompts::embedded\n")

file(WRITE ${OUT} "${_out}")
