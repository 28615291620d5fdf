# Writes OUT, a source file with the git revision of SRC (40 zeros outside a
# checkout); the file is rewritten only when the revision changed.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
  OUTPUT_VARIABLE rev RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "0000000000000000000000000000000000000000")
endif()
string(LENGTH "${rev}" len)
if(NOT len EQUAL 40)
  set(rev "0000000000000000000000000000000000000000")
endif()
file(WRITE "${OUT}.tmp" "namespace hya::main { extern const char kRevision[] = \"${rev}\"; }\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
