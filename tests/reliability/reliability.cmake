# What the monitor survives: database outages under a running worker and program,
# hostile and malformed rows, and many cycles without leaks or growth.
qorv_add_test(reliability_outage_test ${CMAKE_CURRENT_LIST_DIR}/outage_test.cpp)
qorv_add_test(reliability_rows_test ${CMAKE_CURRENT_LIST_DIR}/rows_test.cpp LABELS fast)
# Run under the sanitizer build, LeakSanitizer checks the thousand cycles.
qorv_add_test(reliability_growth_test ${CMAKE_CURRENT_LIST_DIR}/growth_test.cpp LABELS fast)
# Faults under a running worker on a fast clock, and the program's restart from its state file.
qorv_add_test(reliability_faults_test ${CMAKE_CURRENT_LIST_DIR}/faults_test.cpp)
# Monitors of one group on a fast clock: one checks, a standby takes over.
qorv_add_test(reliability_group_test ${CMAKE_CURRENT_LIST_DIR}/group_test.cpp)
# The outbox and its delivery: receivers that refuse, a killed worker, a storm, a
# hanging script, the system log; the built program keeps its outbox across a kill.
qorv_add_test(reliability_delivery_test ${CMAKE_CURRENT_LIST_DIR}/delivery_test.cpp)
# Its waits for the built program are cycles of a minute: on a busy machine a case
# that fails must reach its own bounds (and say why) before ctest's limit.
set_tests_properties(reliability_delivery_test PROPERTIES TIMEOUT 900)
# The follow-up of raised findings by the built program: alerts 3 and 4, across a restart.
qorv_add_test(reliability_followup_test ${CMAKE_CURRENT_LIST_DIR}/followup_test.cpp)
# The stop's write of the record from its signal handler, and the built program
# stopped while its record cannot be written.
qorv_add_test(reliability_record_stop_test ${CMAKE_CURRENT_LIST_DIR}/record_stop_test.cpp)
