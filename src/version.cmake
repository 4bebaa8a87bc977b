# Writes the release constants header; run at every build so that the source
# revision follows the checkout. The file is rewritten only when its text changes.
execute_process(COMMAND git rev-parse --short HEAD
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE QORV_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE rev_rc)
if(NOT rev_rc EQUAL 0 OR QORV_REVISION STREQUAL "")
  set(QORV_REVISION "unknown")
endif()
configure_file(${SOURCE_DIR}/src/version.h.in ${OUTPUT} @ONLY)
