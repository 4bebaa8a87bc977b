# The checks that read the job tables, on cycles the tests drive: the schedule, the
# changes of the local clock and the follow-up, sharing one database cluster.
qorv_add_test(monitor_checks_test
              ${CMAKE_CURRENT_LIST_DIR}/schedule_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/clockchange_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/followup_test.cpp)
# The set-based checks against the row-by-row reference, on databases of their own.
qorv_add_test(monitor_checks_equality_test ${CMAKE_CURRENT_LIST_DIR}/checks_test.cpp LABELS fast)
qorv_add_test(monitor_timestamp_test ${CMAKE_CURRENT_LIST_DIR}/timestamp_test.cpp LABELS fast)
