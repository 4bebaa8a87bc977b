# Whole-file writes and the leftovers of interrupted ones.
qorv_add_test(common_files_test ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp LABELS fast)
