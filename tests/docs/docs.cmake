# The documentation against the program's own tables of keys and options.
qorv_add_test(docs_test ${CMAKE_CURRENT_LIST_DIR}/docs_test.cpp LABELS fast)
# g++ 12 warns falsely inside <regex> (std::function moved in its automaton)
# when optimising.
target_compile_options(docs_test PRIVATE -Wno-maybe-uninitialized)
# The installed files against the pages: an install into a staging directory.
target_compile_definitions(docs_test PRIVATE
    QORV_BUILD_DIR="${CMAKE_BINARY_DIR}"
    QORV_CMAKE_COMMAND="${CMAKE_COMMAND}")
