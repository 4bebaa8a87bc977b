# Runs the built program as a black box.
qorv_add_test(monitor_cli_test ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp LABELS fast)
# The configuration check of the built program, with a database cluster of its own.
qorv_add_test(monitor_cfgcheck_test ${CMAKE_CURRENT_LIST_DIR}/cfgcheck_test.cpp)
# The test alert of the built program, through real sender scripts.
qorv_add_test(monitor_testalert_test ${CMAKE_CURRENT_LIST_DIR}/testalert_test.cpp)
# The one-shot check of the built program.
qorv_add_test(monitor_once_test ${CMAKE_CURRENT_LIST_DIR}/once_test.cpp)
