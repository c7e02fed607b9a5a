# Favourites and share links from the real binary for the store kind it was
# built with (NV_FILE_STORE_MODE); the sqlite kind's rows are read with the
# sqlite3 command line.
find_package(nlohmann_json REQUIRED)
nv_test(store_kind_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_kind_e2e_test.cpp
  DEPS nlohmann_json::nlohmann_json OpenSSL::Crypto LABELS e2e LOCK norvane_binary TIMEOUT 300)
target_include_directories(store_kind_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(store_kind_e2e_test norvane-service)
set_property(TEST store_kind_e2e_test APPEND PROPERTY ENVIRONMENT "NV_FILE_STORE_MODE=${NV_FILE_STORE_MODE}")
