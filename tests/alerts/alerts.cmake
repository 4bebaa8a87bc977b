# The dispatch of alerts to the sender script, with the test database for its findings.
qorv_add_test(monitor_sender_test ${CMAKE_CURRENT_LIST_DIR}/sender_test.cpp)
