# Installs the Squirrel header component into a fresh prefix, then configures and
# builds the example module as a project of its own against that prefix.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --component squirrel_headers --prefix ${WORK_DIR}/prefix
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installing the headers failed")
endif()
foreach(h squirrel.h sqmodule.h sqstdaux.h sqstdblob.h sqstdio.h sqstdmath.h sqstdstring.h sqstdsystem.h)
  if(NOT EXISTS ${WORK_DIR}/prefix/include/squirrel/${h})
    message(FATAL_ERROR "${h} was not installed")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${MODULE_SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DSQUIRREL_INCLUDE_DIR=${WORK_DIR}/prefix/include/squirrel
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the example module failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the example module failed")
endif()
