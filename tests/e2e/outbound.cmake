# Silent outside services (directory, version service, sync target) beside
# the console and the file transfers, from the real binary.
find_package(OpenSSL REQUIRED)
set(nv_outbound_saved_launcher "${NV_TEST_LAUNCHER}")
set(NV_TEST_LAUNCHER unshare --pid --fork --mount-proc ${NV_TEST_LAUNCHER})
nv_test(outbound_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outbound_e2e_test.cpp DEPS OpenSSL::Crypto
  LABELS e2e LOCK norvane_binary TIMEOUT 300)
set(NV_TEST_LAUNCHER "${nv_outbound_saved_launcher}")
target_include_directories(outbound_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(outbound_e2e_test norvane-service)
