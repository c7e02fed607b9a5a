# The HTTP and SOCKS5 proxies from the real binary: curl through both, the
# console's proxy routes, and the proxy page in headless Chromium.
if(TARGET nv_proxy)
  nv_test(proxy_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_e2e_test.cpp DEPS OpenSSL::Crypto
    LABELS e2e LOCK norvane_binary TIMEOUT 300)
  nv_test(proxy_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/proxy_browser_test.cpp DEPS OpenSSL::Crypto
    LABELS browser LOCK norvane_binary TIMEOUT 240)
  foreach(t proxy_e2e_test proxy_browser_test)
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/tests/proxy)
    add_dependencies(${t} norvane-service)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}")
  endforeach()
endif()
