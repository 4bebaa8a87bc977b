qorv_add_test(common_cfg_test ${CMAKE_CURRENT_LIST_DIR}/cfg_test.cpp LABELS fast)
