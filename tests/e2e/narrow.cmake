# The local-file and share-link pages at 800 px and on a 390 px phone in
# headless Chromium, from the real binary.
find_package(OpenSSL REQUIRED)
nv_test(narrow_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/narrow_browser_test.cpp
  DEPS OpenSSL::Crypto LABELS browser LOCK norvane_binary TIMEOUT 300)
target_include_directories(narrow_browser_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(narrow_browser_test norvane-service)
set_property(TEST narrow_browser_test APPEND PROPERTY ENVIRONMENT "NV_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/narrow")
