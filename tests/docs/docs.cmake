# The documentation against the program's own tables of keys and options.
qorv_add_test(docs_test ${CMAKE_CURRENT_LIST_DIR}/docs_test.cpp LABELS fast)
# g++ 12 warns falsely inside <regex> (std::function moved in its automaton)
# when optimising.
target_compile_options(docs_test PRIVATE -Wno-maybe-uninitialized)
