# Generates console/upgrade_settings.h in the build folder from the upgrade's
# build settings. Without NV_UPGRADE_PUBKEY a development Ed25519 key pair is
# made once in <build>/upgrade-key/ (the tests sign their fixture releases
# with its private half, NV_UPGRADE_SIGNING_KEY).
set(NV_UPGRADE_KEY_DIR ${CMAKE_BINARY_DIR}/upgrade-key)
set(NV_UPGRADE_SIGNING_KEY "")
set(_pub "${NV_UPGRADE_PUBKEY}")
if(NOT _pub)
  set(NV_UPGRADE_SIGNING_KEY ${NV_UPGRADE_KEY_DIR}/private.pem)
  set(_pub ${NV_UPGRADE_KEY_DIR}/public.pem)
  if(NOT EXISTS ${_pub})
    file(MAKE_DIRECTORY ${NV_UPGRADE_KEY_DIR})
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${NV_UPGRADE_SIGNING_KEY} RESULT_VARIABLE _r1)
    execute_process(COMMAND openssl pkey -in ${NV_UPGRADE_SIGNING_KEY} -pubout -out ${_pub} RESULT_VARIABLE _r2)
    if(_r1 OR _r2)
      message(FATAL_ERROR "could not make the development upgrade key (openssl)")
    endif()
  endif()
endif()
file(READ ${_pub} NV_UPGRADE_PUBKEY_PEM)
configure_file(${CMAKE_CURRENT_LIST_DIR}/upgrade_settings.h.in ${CMAKE_BINARY_DIR}/generated/console/upgrade_settings.h @ONLY)
set(NV_UPGRADE_SIGNING_KEY ${NV_UPGRADE_SIGNING_KEY} CACHE INTERNAL "private key of the development upgrade key pair")
