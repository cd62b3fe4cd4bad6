# Installation and the Debian package.
#
# Every destination is relative to the install prefix, so `cmake --install
# --prefix DIR` and the package (prefix /usr) put nothing anywhere else.
include(GNUInstallDirs)

install(TARGETS qel_fw_upgrade qel_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# udev looks in lib/udev/rules.d under /usr whatever the library folder is
# called on this architecture, so this is not CMAKE_INSTALL_LIBDIR.
install(FILES data/udev/70-qel-fw-upgrade.rules DESTINATION lib/udev/rules.d)
install(FILES doc/qel_fw_upgrade.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The package's name, not the project's: Debian keeps a package's documents
# under its own name.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qel-fw-upgrade)

set(QEL_PACKAGE_CONTACT "qel_fw_upgrade maintainers <qel-fw-upgrade@example.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel-fw-upgrade)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QEL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find Qel Systems and upgrade or verify their controller firmware")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# qel-fw-upgrade_<version>_<architecture>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the shared libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The summary above is the first line; this is the rest. No quotes inside:
# CPack would turn them into list separators.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "qel_fw_upgrade finds the Qel RF signal systems reachable from this host over
USB (FTDI bridge, SuperSpeed USB) and Ethernet, prints the identity of the
chosen system's synthesiser and controller, and upgrades the controller's
firmware from an Intel-HEX .MCS image or has the controller verify the image
it holds. A script names the system with -s.
.
The package also holds qel_sim, a simulated Qel System for trying the utility
without hardware, and udev rules that give the user at the local seat access
to the systems' USB devices; they take effect after udevadm control --reload.")
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git/" "/\\\\.git$")
include(CPack)
