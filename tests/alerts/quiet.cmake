# Quiet windows: the file, the window arithmetic and cycles on a test clock held back by a window.
qorv_add_test(alerts_quiet_test ${CMAKE_CURRENT_LIST_DIR}/quiet_test.cpp)
