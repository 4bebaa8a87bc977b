# The documentation against the program's own tables of keys and options.
qorv_add_test(docs_test ${CMAKE_CURRENT_LIST_DIR}/docs_test.cpp)
