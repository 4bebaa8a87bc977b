qorv_add_test(common_str_test ${CMAKE_CURRENT_LIST_DIR}/str_test.cpp LABELS fast)
