# The schema's plans are checked on the benchmark's job system.
qorv_add_test(db_schema_test ${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp ${CMAKE_SOURCE_DIR}/bench/bench_data.cpp)
target_include_directories(db_schema_test PRIVATE ${CMAKE_SOURCE_DIR}/bench)
qorv_add_test(db_access_test ${CMAKE_CURRENT_LIST_DIR}/access_test.cpp)
qorv_add_test(db_timeout_test ${CMAKE_CURRENT_LIST_DIR}/timeout_test.cpp)
# TLS to a cluster with a certificate of its own, through the built program's -t.
qorv_add_test(db_tls_test ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp LABELS fast)
