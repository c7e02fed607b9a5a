# The WebDAV service of the real binary: litmus and cadaver through its gate
# (over http and https), the gate's answers, the console's WebDAV routes and
# the WebDAV page in headless Chromium.
if(TARGET nv_dav)
  set(NV_DAV_CLIENTS ${CMAKE_SOURCE_DIR}/tests/davserver)
  foreach(proto http https)
    add_test(NAME webdav_service_litmus_${proto}_test
      COMMAND bash ${NV_DAV_CLIENTS}/litmus_test.sh --service $<TARGET_FILE:norvane-service> ${proto})
  endforeach()
  add_test(NAME webdav_service_cadaver_test
    COMMAND bash ${NV_DAV_CLIENTS}/cadaver_test.sh --service $<TARGET_FILE:norvane-service> http)
  foreach(t webdav_service_litmus_http_test webdav_service_litmus_https_test webdav_service_cadaver_test)
    set_tests_properties(${t} PROPERTIES LABELS e2e TIMEOUT 600 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endforeach()
endif()
if(TARGET nv_dav)
  nv_test(webdav_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webdav_e2e_test.cpp DEPS OpenSSL::Crypto
    LABELS e2e LOCK norvane_binary TIMEOUT 400)
  target_include_directories(webdav_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(webdav_e2e_test norvane-service)
  set_property(TEST webdav_e2e_test APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}")
endif()
if(TARGET nv_dav)
  nv_test(webdav_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/webdav_browser_test.cpp DEPS OpenSSL::Crypto
    LABELS browser LOCK norvane_binary TIMEOUT 240)
  target_include_directories(webdav_browser_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(webdav_browser_test norvane-service)
  set_property(TEST webdav_browser_test APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}")
endif()
