# Shell commands as children of the monitor and the end of their process groups.
qorv_add_test(common_child_test ${CMAKE_CURRENT_LIST_DIR}/child_test.cpp LABELS fast)
