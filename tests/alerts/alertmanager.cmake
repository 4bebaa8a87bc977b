# The native Alertmanager client against a real Alertmanager and the built program:
# kept firing, resolved on close, through an Alertmanager restart, a storm and a
# failover; the shipped example configuration.
qorv_add_test(alerts_alertmanager_test ${CMAKE_CURRENT_LIST_DIR}/alertmanager_test.cpp)
# Minutes on the real clock: started early, beside the others, and left out of the
# package build's own test run like the other "slow" programs.
# Its cases watch the real clock for about five minutes together; the timeout
# leaves room for the sanitizer build.
set_tests_properties(alerts_alertmanager_test PROPERTIES COST 500 LABELS slow TIMEOUT 900)
