# Every route of the console's route table against the test's list: the
# table itself (linked from the program's sources) and, from the real
# binary, what each kind of caller gets.
find_package(OpenSSL REQUIRED)
foreach(lib nv_core nv_frontend nv_console nv_filemgr nv_tunnel nv_relay nv_p2p nv_sync nv_share nv_davserver nv_proxy)
  if(TARGET ${lib})
    list(APPEND NV_ROUTE_TEST_LIBS ${lib})
  endif()
endforeach()
nv_test(access_routes_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/access_routes_e2e_test.cpp ${CMAKE_SOURCE_DIR}/src/app/router.cpp
  DEPS nv_platform nv_base ${NV_ROUTE_TEST_LIBS} OpenSSL::Crypto LABELS e2e LOCK norvane_binary TIMEOUT 600)
target_include_directories(access_routes_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/src)
add_dependencies(access_routes_e2e_test norvane-service)
set_property(TEST access_routes_e2e_test APPEND PROPERTY ENVIRONMENT "NV_DEFAULT_ADMIN_PASSWORD=${NV_DEFAULT_ADMIN_PASSWORD}")
