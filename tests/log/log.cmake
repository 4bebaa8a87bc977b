qorv_add_test(log_sink_test ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp)
