qorv_add_test(monitor_timestamp_test ${CMAKE_CURRENT_LIST_DIR}/timestamp_test.cpp)
