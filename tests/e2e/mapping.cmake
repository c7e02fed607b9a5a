# Port mapping through a relay selected at a directory: three copies of the
# real binary (directory, relay, node), curl and iperf3 through the relay,
# short messages beside long and stalled streams.
nv_test(mapping_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapping_e2e_test.cpp
  LABELS e2e LOCK norvane_binary TIMEOUT 400)
target_include_directories(mapping_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/tests/proxy)
target_link_libraries(mapping_e2e_test PRIVATE OpenSSL::Crypto)
add_dependencies(mapping_e2e_test norvane-service)
