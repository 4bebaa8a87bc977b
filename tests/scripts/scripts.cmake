# The quick start, the example sender scripts, the installed layout and the
# build's own scripts.
qorv_add_test(scripts_quickstart_test ${CMAKE_CURRENT_LIST_DIR}/quickstart_test.cpp LABELS fast)
qorv_add_test(scripts_senders_test ${CMAKE_CURRENT_LIST_DIR}/senders_test.cpp LABELS fast)
qorv_add_test(scripts_install_test ${CMAKE_CURRENT_LIST_DIR}/install_test.cpp LABELS fast)
qorv_add_test(scripts_compile_time_test ${CMAKE_CURRENT_LIST_DIR}/compile_time_test.cpp LABELS fast)
foreach(test scripts_install_test scripts_compile_time_test)
  target_compile_definitions(${test} PRIVATE
      QORV_BUILD_DIR="${CMAKE_BINARY_DIR}"
      QORV_CMAKE_COMMAND="${CMAKE_COMMAND}")
endforeach()
target_compile_definitions(scripts_install_test PRIVATE QORV_INSTALL_PREFIX="${CMAKE_INSTALL_PREFIX}")

# The Debian package: examined with dpkg-deb and lintian and, as root,
# installed, removed and purged on this machine. That last part runs alone:
# while the package is installed, every other test would see its configuration
# in /etc/qorvane and its account. The package is the one ./scripts/test built
# with the tests in dh_auto_test (QORV_PACKAGE names its .deb); without it,
# scripts_package_build builds one into the build tree without its tests (the
# suite that runs is this very build's). The sanitizer build leaves them out:
# they examine the package, not the program of the build they run in.
if(NOT QORV_SANITIZE)
  set(package_dir ${CMAKE_BINARY_DIR}/package)
  add_test(NAME scripts_package_build
           COMMAND /bin/sh -c "test -n \"$QORV_PACKAGE\" || DEB_BUILD_OPTIONS=nocheck \"$0\" \"$1\""
                   ${CMAKE_SOURCE_DIR}/scripts/package ${package_dir})
  set_tests_properties(scripts_package_build PROPERTIES TIMEOUT 1800 FIXTURES_SETUP qorv_package)

  qorv_add_test(scripts_package_test ${CMAKE_CURRENT_LIST_DIR}/package_test.cpp)
  target_compile_definitions(scripts_package_test PRIVATE
      QORV_PACKAGE_DIR="${package_dir}"
      QORV_BUILD_DIR="${CMAKE_BINARY_DIR}"
      QORV_CMAKE_COMMAND="${CMAKE_COMMAND}")
  add_test(NAME scripts_package_install_test COMMAND scripts_package_test --gtest_filter=PackageOnTheMachine.*)
  set_tests_properties(scripts_package_test PROPERTIES
      FIXTURES_REQUIRED qorv_package ENVIRONMENT GTEST_FILTER=-PackageOnTheMachine.*
      # both install this build tree into a staging directory
      RESOURCE_LOCK qorv_build_install)
  set_tests_properties(scripts_package_install_test PROPERTIES
      FIXTURES_REQUIRED qorv_package RUN_SERIAL TRUE TIMEOUT 600)
endif()
set_tests_properties(scripts_install_test PROPERTIES RESOURCE_LOCK qorv_build_install)
