# The monitor's settings as loaded from a configuration file.
qorv_add_test(monitor_cli_settings_test ${CMAKE_CURRENT_LIST_DIR}/cli_settings_test.cpp LABELS fast)
