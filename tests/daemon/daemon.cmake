# The daemon start, the worker start and the signal handlers: pieces run in
# forked children, and the built program run against the test cluster.
qorv_add_test(daemon_unit_test ${CMAKE_CURRENT_LIST_DIR}/daemon_unit_test.cpp LABELS fast)
qorv_add_test(daemon_process_test ${CMAKE_CURRENT_LIST_DIR}/daemon_process_test.cpp)
# The program under a service manager: notification socket, watchdog, status file,
# and a run under the restrictions of the shipped unit.
qorv_add_test(daemon_service_test ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp)
# What people other than the operator can do: hostile job data, another account's
# IPC key, planted links, and the secrets of the environment and the configuration.
qorv_add_test(daemon_hardening_test ${CMAKE_CURRENT_LIST_DIR}/hardening_test.cpp)
# The cycle: the checks, the findings and the state file on cycles the tests drive,
# with the test database.
qorv_add_test(monitor_cycle_test ${CMAKE_CURRENT_LIST_DIR}/cycle_test.cpp)
