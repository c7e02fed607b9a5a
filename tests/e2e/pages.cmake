# The console's pages at three widths in headless Chromium, from the real
# binary; one screenshot per page and width kept in the build tree.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

nv_test(pages_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/pages_browser_test.cpp
  DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json LABELS browser LOCK norvane_binary TIMEOUT 900)
target_include_directories(pages_browser_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(pages_browser_test norvane-service)
set_property(TEST pages_browser_test APPEND PROPERTY ENVIRONMENT "NV_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/pages")
