# The quick start, the example sender scripts and the installed layout.
qorv_add_test(scripts_quickstart_test ${CMAKE_CURRENT_LIST_DIR}/quickstart_test.cpp)
qorv_add_test(scripts_senders_test ${CMAKE_CURRENT_LIST_DIR}/senders_test.cpp)
qorv_add_test(scripts_install_test ${CMAKE_CURRENT_LIST_DIR}/install_test.cpp)
target_compile_definitions(scripts_install_test PRIVATE
    QORV_BUILD_DIR="${CMAKE_BINARY_DIR}"
    QORV_CMAKE_COMMAND="${CMAKE_COMMAND}")
