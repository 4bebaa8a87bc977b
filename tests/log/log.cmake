qorv_add_test(log_sink_test ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp LABELS fast)
# The shipped logrotate file: accepted by logrotate, and rotating under a running monitor.
qorv_add_test(log_rotation_test ${CMAKE_CURRENT_LIST_DIR}/rotation_test.cpp)
