# Writes the bash completion that the tool makes of its command table into OUT:
#   cmake -DTOOL=.../zavagt -DOUT=... -P completion.cmake
execute_process(COMMAND ${TOOL} --bash-completion OUTPUT_FILE ${OUT}.new RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.new)
  message(FATAL_ERROR "${TOOL} --bash-completion failed (${rc})")
endif()
file(RENAME ${OUT}.new ${OUT})
