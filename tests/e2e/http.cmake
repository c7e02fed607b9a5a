# The HTTP layer against many slow and stalled clients, from the real binary.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

# In a PID namespace of its own: copies of the service that other suites run
# at the same time would make its copy exit as a second instance.
set(nv_http_saved_launcher "${NV_TEST_LAUNCHER}")
set(NV_TEST_LAUNCHER unshare --pid --fork --mount-proc ${NV_TEST_LAUNCHER})
nv_test(http_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_e2e_test.cpp
  DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json LABELS e2e LOCK norvane_binary TIMEOUT 600)
set(NV_TEST_LAUNCHER "${nv_http_saved_launcher}")
target_include_directories(http_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(http_e2e_test norvane-service)
# A thousand connections that must keep their pace: alone, so the suite's
# browser runs do not starve the test's own dripping.
set_tests_properties(http_e2e_test PROPERTIES RUN_SERIAL TRUE)
# The suite's run holds 300 stalled connections; NV_STALLED_CONNECTIONS=1000
# (or more) by hand shows the same at full size.
set_property(TEST http_e2e_test APPEND PROPERTY ENVIRONMENT NV_STALLED_CONNECTIONS=300)
