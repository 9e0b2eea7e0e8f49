# Runs GENERATOR (under EMULATOR, when the tree's programs need one) with
# OUTPUT as its argument and fails unless OUTPUT equals the committed file
# COMMITTED byte for byte.
execute_process(COMMAND ${EMULATOR} ${GENERATOR} ${OUTPUT} RESULT_VARIABLE Rc)
if(NOT Rc EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed: ${Rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${COMMITTED} RESULT_VARIABLE Diff)
if(NOT Diff EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} differs from the generator's output ${OUTPUT}")
endif()
