# Paths that try to leave the account's root, against every file route of
# the real binary; the text editor's limits (a FIFO, a large file, a full disk
# in a mount namespace of the test's own).
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

nv_test(root_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/root_e2e_test.cpp
  DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json LABELS e2e LOCK norvane_binary TIMEOUT 600)
target_include_directories(root_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(root_e2e_test norvane-service)
