qorv_add_test(common_misc_test ${CMAKE_CURRENT_LIST_DIR}/misc_test.cpp LABELS fast)

# The allocator of the C library is wrapped so that the tests can make it fail and watch
# it; the wrapping also works over the sanitizer's allocator.
qorv_add_test(common_alloc_fail_test ${CMAKE_CURRENT_LIST_DIR}/alloc_fail_test.cpp LABELS fast)
target_link_options(common_alloc_fail_test PRIVATE
    -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=strdup,--wrap=free)
