# The orderly stop of the real binary on SIGTERM, as a child of the test and
# as PID 1 of a PID namespace of its own.
nv_test(stop_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stop_e2e_test.cpp LABELS e2e LOCK norvane_binary TIMEOUT 300)
target_include_directories(stop_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(stop_e2e_test PRIVATE OpenSSL::Crypto)
add_dependencies(stop_e2e_test norvane-service)
