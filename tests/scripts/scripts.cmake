# The quick start, the example sender scripts, the installed layout and the
# build's own scripts.
qorv_add_test(scripts_quickstart_test ${CMAKE_CURRENT_LIST_DIR}/quickstart_test.cpp)
qorv_add_test(scripts_senders_test ${CMAKE_CURRENT_LIST_DIR}/senders_test.cpp)
qorv_add_test(scripts_install_test ${CMAKE_CURRENT_LIST_DIR}/install_test.cpp)
qorv_add_test(scripts_compile_time_test ${CMAKE_CURRENT_LIST_DIR}/compile_time_test.cpp)
foreach(test scripts_install_test scripts_compile_time_test)
  target_compile_definitions(${test} PRIVATE
      QORV_BUILD_DIR="${CMAKE_BINARY_DIR}"
      QORV_CMAKE_COMMAND="${CMAKE_COMMAND}")
endforeach()
target_compile_definitions(scripts_install_test PRIVATE QORV_INSTALL_PREFIX="${CMAKE_INSTALL_PREFIX}")
