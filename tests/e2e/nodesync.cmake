# The older node engine from the real binary: a node pair between two copies
# over the peer file API, its file-tree store read with sqlite3, the node
# routes as a table, and the status page in headless Chromium.
if(TARGET nv_sync)
  nv_test(nodesync_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nodesync_e2e_test.cpp DEPS OpenSSL::Crypto
    LABELS e2e LOCK norvane_binary TIMEOUT 600)
  nv_test(nodesync_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/nodesync_browser_test.cpp DEPS OpenSSL::Crypto
    LABELS browser LOCK norvane_binary TIMEOUT 300)
  foreach(t nodesync_e2e_test nodesync_browser_test)
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    add_dependencies(${t} norvane-service)
  endforeach()
endif()
