# The relay directory service inside the real binary: start-up port fix-up,
# the API with curl, the console's settings actions; and its settings rows in
# headless Chromium.
find_package(OpenSSL REQUIRED)
nv_test(relay_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_e2e_test.cpp
  LABELS e2e LOCK norvane_binary TIMEOUT 600)
nv_test(relay_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/relay_browser_test.cpp
  LABELS browser LOCK norvane_binary TIMEOUT 240)
foreach(t relay_e2e_test relay_browser_test)
  target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${t} PRIVATE OpenSSL::Crypto)
  add_dependencies(${t} norvane-service)
  set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}")
endforeach()
