qorv_add_test(monitor_timestamp_test ${CMAKE_CURRENT_LIST_DIR}/timestamp_test.cpp LABELS fast)
# The checks that read the job tables share one database cluster.
qorv_add_test(monitor_checks_test
              ${CMAKE_CURRENT_LIST_DIR}/schedule_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/sender_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/cycle_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/clockchange_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/followup_test.cpp)
# The set-based checks against the row-by-row reference, on databases of their own.
qorv_add_test(monitor_checks_equality_test ${CMAKE_CURRENT_LIST_DIR}/checks_test.cpp LABELS fast)
# The status file, with a database of its own for the cycles that feed it.
qorv_add_test(monitor_status_test ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp)
# The one-shot check of the built program.
qorv_add_test(monitor_once_test ${CMAKE_CURRENT_LIST_DIR}/once_test.cpp)
