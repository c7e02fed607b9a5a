# The console's administration part (accounts and roots, settings, the
# local-file page, version check and online upgrade), included by this
# folder's CMakeLists.txt: its sources and the generated upgrade settings.
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/controllers/upgrade_settings.cmake)
set(NV_CONSOLE_ADMIN_SOURCES
  oper/user.cpp oper/sys.cpp oper/davUsers.cpp oper/version.cpp
  controllers/setting_checks.cpp controllers/upgradeFile.cpp)
# The handlers (controllers/user.cpp setting.cpp localFile.cpp upgrade.cpp) join
# NV_CONSOLE_ADMIN_SOURCES once the console's session and reply helpers are in
# the build; see /work/notes/ADMIN.md.
set(NV_CONSOLE_ADMIN_HANDLER_SOURCES
  controllers/user.cpp controllers/setting.cpp controllers/localFile.cpp controllers/upgrade.cpp)
list(APPEND NV_CONSOLE_ADMIN_SOURCES ${NV_CONSOLE_ADMIN_HANDLER_SOURCES})
set(NV_CONSOLE_ADMIN_DEPS CURL::libcurl LibArchive::LibArchive)
set(NV_CONSOLE_ADMIN_INCLUDES ${CMAKE_BINARY_DIR}/generated)
