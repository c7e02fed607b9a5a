# Writes from pages of the console's own host by either scheme: curl against a
# plain and a TLS console and through nginx ending TLS (origin_e2e_test);
# the file and settings pages through that proxy and the login page in
# headless Chromium.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
nv_test(origin_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/origin_e2e_test.cpp DEPS OpenSSL::Crypto
  LABELS e2e LOCK norvane_binary TIMEOUT 300)
nv_test(proxied_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/proxied_browser_test.cpp
  DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json
  LABELS browser LOCK norvane_binary TIMEOUT 600)
nv_test(login_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/login_browser_test.cpp DEPS OpenSSL::Crypto
  LABELS browser LOCK norvane_binary TIMEOUT 300)
foreach(t origin_e2e_test proxied_browser_test login_browser_test)
  target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(${t} norvane-service)
  set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}")
endforeach()
set_property(TEST proxied_browser_test APPEND PROPERTY ENVIRONMENT "NV_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/proxied")
