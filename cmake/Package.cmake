# The Debian package: `cpack -G DEB` in the build folder (or
# scripts/package.sh) makes quorvane_VERSION-REVISION_ARCH.deb holding the
# installed tree of cmake/Install.cmake under /usr, in the form Debian's
# checker (lintian) accepts: a machine-readable copyright file, a Debian
# changelog, a description in the archive's style, stripped binaries and no
# maintainer scripts. The packaging texts live in packaging/.

set(qv_packaging ${PROJECT_SOURCE_DIR}/packaging)

set(QV_PACKAGE_MAINTAINER "quorvane developers <maintainers@quorvane.org>" CACHE STRING
    "The Debian package's Maintainer: a name and an address that reaches whoever packages it")
if(NOT QV_PACKAGE_MAINTAINER MATCHES "^[^<>@]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "QV_PACKAGE_MAINTAINER is '${QV_PACKAGE_MAINTAINER}': "
          "it must read 'Name <user@domain>'")
endif()

# The version and the revision are those of the latest entry of
# packaging/changelog (read by CMakeLists.txt, which sets the project's
# version from it).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QV_PACKAGE_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "business event decisions and outbox store for a connection manager")
# Paragraphs of lines under 80 columns; CPack indents them and marks the
# blank line between them as the control file wants.
file(READ ${qv_packaging}/description CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGE_CONTACT "${QV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# CPack's own dependency step (CPACK_DEBIAN_PACKAGE_SHLIBDEPS) would also add
# postinst and postrm scripts that run ldconfig, for any library under
# /usr/lib, although ours sit in a private folder ldconfig never reads. So
# cmake/DebStage.cmake, which cpack runs on the staged tree before packing,
# reads the runtime dependencies with dpkg-shlibdeps itself, and finishes
# the stripping the Debian way (without the .comment and .note sections).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebStage.cmake)
set(CPACK_QV_STRIP ${CMAKE_STRIP})
set(CPACK_QV_LIBRARY_DIR ${QV_INSTALL_MODULEDIR})

# The packaging texts, installed with the tree: the copyright file and the
# changelog where Debian keeps them, and the checker's overrides.
set(qv_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${qv_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${QV_GZIP} -9nc ${qv_packaging}/changelog > ${qv_changelog}
  DEPENDS ${qv_packaging}/changelog)
add_custom_target(packaging_changelog ALL DEPENDS ${qv_changelog})
install(FILES ${qv_packaging}/copyright ${qv_changelog} DESTINATION ${QV_INSTALL_DOCDIR})
install(FILES ${qv_packaging}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME quorvane)

include(CPack)
