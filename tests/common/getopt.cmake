qorv_add_test(common_getopt_test ${CMAKE_CURRENT_LIST_DIR}/getopt_test.cpp LABELS fast)
