# `make package`: a Debian package of what cmake/install.cmake installs. Its dependencies are the
# ones dpkg-shlibdeps reads off the program's libraries, so no list kept by hand can drift.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VELMORA_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${VELMORA_DESCRIPTION})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${VELMORA_SERVICE_HOST}")
set(CPACK_PACKAGE_CONTACT "velmora")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The sign-in and the page's links open in the user's browser through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")

include(CPack)
