# The Debian package: `cpack -G DEB` in the build folder (or
# scripts/package.sh) makes quorvane_VERSION_ARCH.deb holding the installed
# tree of cmake/Install.cmake under /usr.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "quorvane event module for the Portal connection manager, with its host and tools")
set(CPACK_PACKAGE_DESCRIPTION
    "libfm_qv.so decides by a rule file which business events the integration must learn \
about and records them in an event store (SQLite or PostgreSQL). The package holds the \
module and its libraries, the cmhost host, the qvrules checker, the qvevents reader, manual pages and an \
example deployment.")
set(CPACK_PACKAGE_CONTACT "quorvane developers <quorvane-dev@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The runtime dependencies (the C and C++ runtimes, the SQLite and libpq
# libraries) are read from the binaries by dpkg-shlibdeps; the module's own
# libraries are found in their private folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})

include(CPack)
