# Builds the locale de_DE.UTF-8 (decimal point ',') into OUT with LOCALEDEF, for the tests
# of texts under a locale with another decimal point. A failure leaves the locale out and
# the tests find none; the stamp is written either way.
execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory ${OUT})
execute_process(COMMAND ${LOCALEDEF} -i de_DE -f UTF-8 ${OUT}/de_DE.UTF-8
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT EXISTS ${OUT}/de_DE.UTF-8/LC_NUMERIC)
  message(STATUS "test locale de_DE.UTF-8 not built (localedef: ${rc})")
endif()
file(WRITE ${OUT}/stamp "")
