# Who may do what, from outside: requests from pages of another origin,
# logout, settings saves on a full disk (the real binary over curl), and a
# browser session beside a page of another origin (headless Chromium).
find_package(OpenSSL REQUIRED)
nv_test(access_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/access_e2e_test.cpp DEPS OpenSSL::Crypto
  LABELS e2e LOCK norvane_binary TIMEOUT 600)
target_include_directories(access_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(access_e2e_test norvane-service)
set_property(TEST access_e2e_test APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}")
nv_test(access_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/access_browser_test.cpp DEPS OpenSSL::Crypto
  LABELS browser LOCK norvane_binary TIMEOUT 240)
target_include_directories(access_browser_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(access_browser_test norvane-service)
set_property(TEST access_browser_test APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}")
