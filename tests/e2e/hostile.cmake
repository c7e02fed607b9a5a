# Hostile peers (a stand-in peer file API, relay directory and version
# service answering deep, huge, endless and slow bodies) and hostile files
# (FIFOs on every file route), against the real binary.
find_package(OpenSSL REQUIRED)

nv_test(hostile_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_e2e_test.cpp DEPS OpenSSL::Crypto
  LABELS e2e LOCK norvane_binary TIMEOUT 600)
target_include_directories(hostile_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(hostile_e2e_test PRIVATE NV_HOSTILE_SERVER="${CMAKE_CURRENT_LIST_DIR}/hostile_server.py")
add_dependencies(hostile_e2e_test norvane-service)
