# Share links and favourites inside their owner's root, from the real binary:
# the path forms over the routes that make links and favourites and the
# visitors' routes, links against their owner's current root and rights,
# download names in curl, and the route table's path routes (the table
# itself linked from the program's sources).
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
foreach(lib nv_core nv_frontend nv_console nv_filemgr nv_tunnel nv_relay nv_p2p nv_sync nv_share nv_davserver nv_proxy)
  if(TARGET ${lib})
    list(APPEND NV_SHARE_ROOTS_TEST_LIBS ${lib})
  endif()
endforeach()
nv_test(share_roots_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_roots_e2e_test.cpp ${CMAKE_SOURCE_DIR}/src/app/router.cpp
  DEPS nv_platform nv_base ${NV_SHARE_ROOTS_TEST_LIBS} OpenSSL::Crypto nlohmann_json::nlohmann_json
  LABELS e2e LOCK norvane_binary TIMEOUT 900)
target_include_directories(share_roots_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/src)
add_dependencies(share_roots_e2e_test norvane-service)
nv_test(share_roots_browser_test SOURCES ${CMAKE_SOURCE_DIR}/tests/browser/share_roots_browser_test.cpp
  DEPS nlohmann_json::nlohmann_json OpenSSL::Crypto LABELS browser LOCK norvane_binary TIMEOUT 600)
target_include_directories(share_roots_browser_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(share_roots_browser_test norvane-service)
