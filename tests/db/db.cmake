qorv_add_test(db_schema_test ${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp)
qorv_add_test(db_access_test ${CMAKE_CURRENT_LIST_DIR}/access_test.cpp)
