# cmake -DINPUT=file -DOUTPUT=header -DNAME=identifier -P embed.cmake
# Writes a header that defines `inline constexpr std::string_view NAME` holding
# the file's bytes, so page scripts are compiled in from their own files.
file(READ "${INPUT}" _text)
string(FIND "${_text}" ")PW_EMBED\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the embedding delimiter")
endif()
set(_out "#pragma once\n// Generated from ${INPUT}; do not edit.\n#include <string_view>\n")
string(APPEND _out "inline constexpr std::string_view ${NAME} = R\"PW_EMBED(${_text})PW_EMBED\";\n")
file(WRITE "${OUTPUT}.tmp" "${_out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
