# The HTTP layer against many slow and stalled clients, from the real binary.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

nv_test(http_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_e2e_test.cpp
  DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json LABELS e2e LOCK norvane_binary TIMEOUT 600)
target_include_directories(http_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(http_e2e_test norvane-service)
