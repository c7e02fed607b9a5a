# The tunnel server inside the real binary: control port settled at start,
# a raw client logging in, a user connection paired with a work connection.
nv_test(tunnel_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_e2e_test.cpp DEPS nv_tunnel nv_core nv_platform nv_base
  LABELS e2e LOCK norvane_binary TIMEOUT 120)
target_include_directories(tunnel_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/tests/tunnel)
add_dependencies(tunnel_e2e_test norvane-service)
