# cmake -DIN=file -DOUT=file.cpp -DNAME=kSymbol -DNAMESPACE=ns -P embed_file.cmake
# Writes a C++ source holding IN's bytes as `extern const std::string_view NAME` (g++ 12 has no #embed).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
# Every byte as a \xNN escape, so an escape never runs into a following hex digit; 16 to a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
string(REPEAT "\\\\x.." 16 line)
string(REGEX REPLACE "(${line})" "\\1\"\n    \"" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN} at build time; edit that file instead.\n"
  "#include <string_view>\n\n"
  "namespace ${NAMESPACE} {\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME}(\n    \"${bytes}\",\n    ${size});\n"
  "}  // namespace ${NAMESPACE}\n")
# Only a changed document rebuilds what includes it.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
