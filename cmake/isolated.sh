#!/bin/sh
# Runs a test inside the namespaces unshare made for it (cmake/nv.cmake):
# brings up the loopback interface of its own network, then becomes the test.
ip link set lo up || exit 1
exec "$@"
