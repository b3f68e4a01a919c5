# Compiles a copy of the example sources and compares judge_demo's output
# with judge_demo.out.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(GLOB sources ${SRC}/*)
file(COPY ${sources} DESTINATION ${WORK})
execute_process(COMMAND ${TOOL} mkbin WORKING_DIRECTORY ${WORK} RESULT_VARIABLE built ERROR_VARIABLE err)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "mkbin failed (${built}): ${err}")
endif()
execute_process(COMMAND ${DEMO} .rules WORKING_DIRECTORY ${WORK} RESULT_VARIABLE ran OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
file(READ ${SRC}/judge_demo.out expected)
if(NOT ran EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "judge_demo (${ran}) said:\n${out}${err}\nexpected:\n${expected}")
endif()
file(REMOVE_RECURSE ${WORK})
