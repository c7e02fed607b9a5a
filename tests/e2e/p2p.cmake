# P2P tunnels from the real binary: a node against a fake peer that speaks
# the frames byte for byte, two nodes punching through loopback and carrying
# curl and iperf3 both ways, and the P2P pages in headless Chromium.
if(TARGET nv_p2p)
  nv_test(p2p_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_e2e_test.cpp DEPS OpenSSL::Crypto
    LABELS e2e LOCK norvane_binary TIMEOUT 400)
  target_include_directories(p2p_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/tests/proxy)
  target_compile_definitions(p2p_e2e_test PRIVATE NV_EXTERNAL_IP6_URL="${NV_EXTERNAL_IP6_URL}")
  add_dependencies(p2p_e2e_test norvane-service)
endif()
if(TARGET nv_p2p)
  nv_test(p2p_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/p2p_browser_test.cpp DEPS OpenSSL::Crypto
    LABELS browser LOCK norvane_binary TIMEOUT 300)
  target_include_directories(p2p_browser_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/tests/proxy)
  add_dependencies(p2p_browser_test norvane-service)
  set_property(TEST p2p_browser_test APPEND PROPERTY ENVIRONMENT
    "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD};NV_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/p2p")
endif()
