# The console from outside: the real binary over curl, over https with a
# self-signed certificate, and in headless Chromium.
find_package(OpenSSL REQUIRED)

nv_test(console_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_e2e_test.cpp DEPS OpenSSL::Crypto
  LABELS e2e LOCK norvane_binary TIMEOUT 600)
nv_test(console_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/console_browser_test.cpp DEPS OpenSSL::Crypto
  LABELS browser LOCK norvane_binary TIMEOUT 240)
# g++ 12 warns of an uninitialised std::function inside std::regex at -O1
# with the sanitizers: a false alarm in the library, not in the test.
target_compile_options(console_e2e_test PRIVATE -Wno-maybe-uninitialized)
foreach(t console_e2e_test console_browser_test)
  target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(${t} norvane-service)
  set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}")
endforeach()
