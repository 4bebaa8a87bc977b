# The monitor reading a streaming standby of the job database: replay late and
# paused under a loader writing just in time, and -t on both servers. Each case
# runs some minutes on the real clock.
qorv_add_test(db_standby_test ${CMAKE_CURRENT_LIST_DIR}/standby_test.cpp)
# g++ 12 warns falsely inside <regex> (std::function moved in its automaton)
# when optimising, as in the docs test.
target_compile_options(db_standby_test PRIVATE -Wno-maybe-uninitialized)
set_tests_properties(db_standby_test PROPERTIES TIMEOUT 1200)
# The longest program of the suite, mostly waiting on the real clock: it starts
# first (COST) so that the others run beside it, and it carries the label "slow"
# that the package build's own test run leaves out (the developers' and the
# sanitizer build run it).
set_tests_properties(db_standby_test PROPERTIES COST 1000 LABELS slow)
