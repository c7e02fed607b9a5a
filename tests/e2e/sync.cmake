# File synchronisation from the real binary: sync tasks to another copy's
# peer file API, to a WebDAV server and to a local folder; the peer file API
# as a table; the sync and node pages in headless Chromium.
if(TARGET nv_sync)
  nv_test(sync_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_e2e_test.cpp DEPS OpenSSL::Crypto
    LABELS e2e LOCK norvane_binary TIMEOUT 600)
  nv_test(sync_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/sync_browser_test.cpp DEPS OpenSSL::Crypto
    LABELS browser LOCK norvane_binary TIMEOUT 300)
  foreach(t sync_e2e_test sync_browser_test)
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    add_dependencies(${t} norvane-service webdav_harness)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "NV_WEBDAV_HARNESS=$<TARGET_FILE:webdav_harness>")
  endforeach()
endif()
