# The WebDAV service of the real binary: litmus, cadaver, rclone and davfs2 through its gate
# (over http and https), the gate's answers, the console's WebDAV routes and
# the WebDAV page in headless Chromium.
if(TARGET nv_davserver)
  # Real clients through the gate, each in namespaces of its own like every
  # test that starts the program.
  set(NV_DAV_CLIENTS ${CMAKE_SOURCE_DIR}/tests/davserver)
  set(NV_DAV_CLIENT_TESTS litmus:http litmus:https cadaver:http rclone:http rclone:https davfs2:http)
  foreach(entry ${NV_DAV_CLIENT_TESTS})
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 client)
    list(GET parts 1 proto)
    set(t webdav_service_${client}_${proto}_test)
    set(own_mounts)
    if(client STREQUAL "davfs2")
      set(own_mounts unshare --mount --propagation private)  # the mount stays the test's
    endif()
    add_test(NAME ${t} COMMAND ${NV_TEST_LAUNCHER} ${own_mounts} bash ${NV_DAV_CLIENTS}/${client}_test.sh
      --service $<TARGET_FILE:norvane-service> ${proto})
    set_tests_properties(${t} PROPERTIES LABELS e2e TIMEOUT 600 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
    nv_test_lock(${t} norvane_binary)
  endforeach()
endif()
if(TARGET nv_davserver)
  nv_test(webdav_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webdav_e2e_test.cpp DEPS OpenSSL::Crypto
    LABELS e2e LOCK norvane_binary TIMEOUT 400)
  target_include_directories(webdav_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(webdav_e2e_test norvane-service)
  set_property(TEST webdav_e2e_test APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}")
endif()
if(TARGET nv_davserver)
  nv_test(webdav_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/webdav_browser_test.cpp DEPS OpenSSL::Crypto
    LABELS browser LOCK norvane_binary TIMEOUT 240)
  target_include_directories(webdav_browser_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(webdav_browser_test norvane-service)
  set_property(TEST webdav_browser_test APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}")
endif()
