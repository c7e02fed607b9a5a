# The file manager's read side from the real binary (curl) and its pages in
# headless Chromium.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NV_E2E_VIPS REQUIRED IMPORTED_TARGET vips)

nv_test(filemgr_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/filemgr_e2e_test.cpp
  DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json PkgConfig::NV_E2E_VIPS LABELS e2e LOCK norvane_binary TIMEOUT 300)
target_include_directories(filemgr_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(filemgr_e2e_test norvane-service)

nv_test(filemgr_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/filemgr_browser_test.cpp
  DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json LABELS browser LOCK norvane_binary TIMEOUT 300)
target_include_directories(filemgr_browser_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(filemgr_browser_test norvane-service)
