# The monitor reading a streaming standby of the job database: replay late and
# paused under a loader writing just in time, and -t on both servers. Each case
# runs some minutes on the real clock.
add_executable(db_standby_test ${CMAKE_CURRENT_LIST_DIR}/standby_test.cpp)
target_link_libraries(db_standby_test PRIVATE qorv_test_support GTest::gtest_main)
add_dependencies(db_standby_test qorv_monitor)
# g++ 12 warns falsely inside <regex> (std::function moved in its automaton)
# when optimising, as in the docs test.
target_compile_options(db_standby_test PRIVATE -Wno-maybe-uninitialized)
# Each case is a test of its own, with a primary and a standby of its own (the
# cluster belongs to the process), so that the cases, which mostly wait on the
# real clock, run beside each other instead of one after another: the program
# as one test would be the longest of the suite by far. They start first (COST)
# and carry the label "slow" that the package build's own test run leaves out
# (the developers' and the sanitizer build run them).
include(GoogleTest)
gtest_discover_tests(db_standby_test TEST_PREFIX db_standby_test.
    PROPERTIES TIMEOUT 900 COST 1000 LABELS slow)
