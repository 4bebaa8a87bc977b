# The status file, with a database of its own for the cycles that feed it.
qorv_add_test(monitor_status_test ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp)
