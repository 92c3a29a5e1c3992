# cmake -DSOURCE_DIR=dir -DOUT=file.cpp -DVERSION=x.y.z -P build_info.cmake
# Writes kBuildVersion and kBuildCommit: the commit checked out in SOURCE_DIR, "-dirty" added
# when tracked files differ from it, "unknown" outside a git checkout. Run on every build; the
# output changes (and its users rebuild) only when the text does.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit unknown)
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
    OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT changes STREQUAL "")
    string(APPEND commit "-dirty")
  endif()
endif()
file(WRITE "${OUT}.tmp"
  "// Generated at build time by internal/ops/build_info.cmake.\n"
  "#include \"internal/ops/operations.hpp\"\n\n"
  "namespace orvex::ops {\n"
  "const char* const kBuildVersion = \"${VERSION}\";\n"
  "const char* const kBuildCommit = \"${commit}\";\n"
  "}  // namespace orvex::ops\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
