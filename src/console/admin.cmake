# The console's administration part (accounts and roots, settings, the
# local-file page, version check and online upgrade), included by this
# folder's CMakeLists.txt: its sources and the generated upgrade settings.
include(${CMAKE_CURRENT_LIST_DIR}/controllers/upgrade_settings.cmake)
set(NV_CONSOLE_ADMIN_SOURCES
  oper/user.cpp oper/sys.cpp oper/accountHooks.cpp oper/version.cpp
  controllers/setting_checks.cpp controllers/upgradeFile.cpp)
# The administration handlers.
list(APPEND NV_CONSOLE_ADMIN_SOURCES
  controllers/user.cpp controllers/setting.cpp controllers/localFile.cpp controllers/upgrade.cpp)
set(NV_CONSOLE_ADMIN_DEPS)
set(NV_CONSOLE_ADMIN_INCLUDES ${CMAKE_BINARY_DIR}/generated)
# The version service's access token (10 lower-case letters).
set(NV_VERSION_TOKEN "qzrwmvtkeh" CACHE STRING "token sent to the makers' version service")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/oper/version.cpp PROPERTIES COMPILE_DEFINITIONS
  "NV_VERSION_TOKEN=\"${NV_VERSION_TOKEN}\"")
