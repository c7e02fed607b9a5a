# The file-service switches from the real binary (curl) and the settings
# page's loopback-login row in headless Chromium.
find_package(OpenSSL REQUIRED)
nv_test(fileService_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fileService_e2e_test.cpp DEPS OpenSSL::Crypto
  LABELS e2e LOCK norvane_binary TIMEOUT 300)
target_include_directories(fileService_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(fileService_e2e_test norvane-service)
set_property(TEST fileService_e2e_test APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}")
nv_test(fileService_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/fileService_browser_test.cpp
  DEPS OpenSSL::Crypto LABELS browser LOCK norvane_binary TIMEOUT 240)
target_include_directories(fileService_browser_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(fileService_browser_test norvane-service)
set_property(TEST fileService_browser_test APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}"
  "NV_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/fileService")
