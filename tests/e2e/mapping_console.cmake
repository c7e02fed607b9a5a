# The mapping and relay-server console from the real binary: one copy runs
# the directory, its own tunnel server and selects it; curl drives every
# route (mapping_console_e2e_test), headless Chromium the two pages
# (mapping_browser_test).
nv_test(mapping_console_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapping_console_e2e_test.cpp
  LABELS e2e LOCK norvane_binary TIMEOUT 600)
nv_test(mapping_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/mapping_browser_test.cpp
  LABELS browser LOCK norvane_binary TIMEOUT 600)
foreach(t mapping_console_e2e_test mapping_browser_test)
  target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${t} PRIVATE OpenSSL::Crypto)
  add_dependencies(${t} norvane-service)
  set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}"
    "NV_DEFAULT_DC_IP=${NV_DEFAULT_DC_IP}" "NV_DEFAULT_DC_TOKEN=${NV_DEFAULT_DC_TOKEN}")
endforeach()
set_property(TEST mapping_browser_test APPEND PROPERTY ENVIRONMENT "NV_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/mapping")
