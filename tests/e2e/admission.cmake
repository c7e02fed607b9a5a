# Hostile loads on every listener, from the real binary under a lowered
# descriptor limit: the console and an upload still answer.
find_package(nlohmann_json REQUIRED)

# In a PID namespace of its own: copies of the service that other suites run
# at the same time would make its copy exit as a second instance.
set(nv_admission_saved_launcher "${NV_TEST_LAUNCHER}")
set(NV_TEST_LAUNCHER unshare --pid --fork --mount-proc ${NV_TEST_LAUNCHER})
nv_test(admission_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/admission_e2e_test.cpp
  DEPS nv_tunnel nv_core nv_platform nv_base nlohmann_json::nlohmann_json LABELS e2e LOCK norvane_binary TIMEOUT 900)
set(NV_TEST_LAUNCHER "${nv_admission_saved_launcher}")
target_include_directories(admission_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(admission_e2e_test PRIVATE NV_HOSTILE_SERVER="${CMAKE_CURRENT_LIST_DIR}/hostile_server.py")
add_dependencies(admission_e2e_test norvane-service)
# Thousands of connections and bodies of hundreds of MiB: alone.
set_tests_properties(admission_e2e_test PROPERTIES RUN_SERIAL TRUE)
