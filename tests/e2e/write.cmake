# The file manager's write side from the real binary (curl, a loopback
# document server) and in headless Chromium. The 2 GiB upload runs only with
# NV_BIG_UPLOAD=1 in the environment.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

nv_test(write_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/write_e2e_test.cpp
  DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json LABELS e2e LOCK norvane_binary TIMEOUT 300)
nv_test(write_e2e_big_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/write_e2e_big_test.cpp
  DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json LABELS e2e LOCK norvane_binary TIMEOUT 1800)
nv_test(write_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/write_browser_test.cpp
  DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json LABELS browser LOCK norvane_binary TIMEOUT 300)
foreach(t write_e2e_test write_e2e_big_test write_browser_test)
  target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(${t} norvane-service)
endforeach()
# The office bridge's trusted block of this build: its trusted-caller cases
# run when it is a loopback block.
target_compile_definitions(write_e2e_test PRIVATE NV_OFFICE_TRUSTED_NET="${NV_OFFICE_TRUSTED_NET}")
