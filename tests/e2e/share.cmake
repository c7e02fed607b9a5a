# Favourites and share links from the real binary: owners' routes and stores,
# visitors without an account (curl), the one-time import of the older
# SQLite store (tables made with the sqlite3 command line), and the pages in
# headless Chromium.
find_package(nlohmann_json REQUIRED)
nv_test(share_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_e2e_test.cpp
  DEPS nlohmann_json::nlohmann_json OpenSSL::Crypto LABELS e2e LOCK norvane_binary TIMEOUT 300)
target_include_directories(share_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(share_e2e_test norvane-service)
nv_test(share_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/share_browser_test.cpp
  DEPS nlohmann_json::nlohmann_json OpenSSL::Crypto LABELS browser LOCK norvane_binary TIMEOUT 300)
target_include_directories(share_browser_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(share_browser_test norvane-service)
