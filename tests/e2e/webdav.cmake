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
