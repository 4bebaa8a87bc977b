qorv_add_test(db_schema_test ${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp)
