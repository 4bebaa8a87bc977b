# Quiet windows: the file, the window arithmetic and cycles on a test clock held back by a window.
qorv_add_test(alerts_quiet_test ${CMAKE_CURRENT_LIST_DIR}/quiet_test.cpp)
# Quiet windows in the built program at the default interval: a window over some
# minutes, a planned stop caught up in silence, a window added while it runs.
qorv_add_test(alerts_quiet_run_test ${CMAKE_CURRENT_LIST_DIR}/quiet_run_test.cpp)
