# The hold of the checks for a standby's replay: the cut of the spans, a server that
# does not say what it is, and the statements a primary gets, on the suite's cluster.
qorv_add_test(monitor_replay_test ${CMAKE_CURRENT_LIST_DIR}/replay_test.cpp LABELS fast)
