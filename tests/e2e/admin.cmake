# The console administration from the real binary (curl against the console,
# fixture version service and download server) and in headless Chromium.
# Fixture releases are signed with the build's development key pair. Every
# case starts its own copy of the (sanitized) program, and the upgrade cases
# restart it once: the end-to-end cases are split in two tests of their own.
function(nv_admin_binary_test name source label)
  nv_test(${name} SOURCES ${CMAKE_SOURCE_DIR}/${source} LABELS ${label} LOCK norvane_binary TIMEOUT 600)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
  target_link_libraries(${name} PRIVATE nv_base)
  add_dependencies(${name} norvane-service)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "NV_UPGRADE_SIGNING_KEY=${NV_UPGRADE_SIGNING_KEY}")
endfunction()

nv_admin_binary_test(console_admin_e2e tests/e2e/admin_e2e_test.cpp e2e)
set_property(TEST console_admin_e2e APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=AdminE2ETest.*:AdminLoopbackTest.*")
# The upgrade cases from the same program.
add_test(NAME console_admin_upgrade_e2e COMMAND ${NV_TEST_LAUNCHER} $<TARGET_FILE:console_admin_e2e>
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
get_test_property(console_admin_e2e ENVIRONMENT _admin_env)
list(REMOVE_ITEM _admin_env "GTEST_FILTER=AdminE2ETest.*:AdminLoopbackTest.*")
math(EXPR _admin_timeout "600 * ${NV_TEST_TIMEOUT_FACTOR}")
set_tests_properties(console_admin_upgrade_e2e PROPERTIES LABELS e2e TIMEOUT ${_admin_timeout}
  ENVIRONMENT "${_admin_env};GTEST_FILTER=AdminUpgradeTest.*:AdminFolderTest.*")
nv_test_lock(console_admin_upgrade_e2e norvane_binary)

nv_admin_binary_test(console_admin_browser tests/browser/admin_browser_test.cpp browser)
