# Installation and the two Debian packages.
#
# Every destination is relative to the install prefix, so `cmake --install
# --prefix DIR` and the packages (prefix /usr) put nothing anywhere else.
#
# Two install components, one per package:
#   utility  qel_fw_upgrade, its manual page, the udev rules, the bash
#            completion, the template of the SuperSpeed id list and the
#            user's README (package qel-fw-upgrade);
#   sim      qel_sim and its manual page (package qel-sim). The simulator
#            needs umockdev and glib, test tools that have no place on a
#            production PC, so they stay out of the utility's package.
#
# QEL_DEBIAN_LAYOUT (set by scripts/package.sh) installs what Debian asks of a
# package besides the programs: manual pages gzipped, and copyright and
# changelog.Debian.gz in each package's documents folder, and the lintian
# overrides (each says why Debian's rule behind the tag does not apply). Without it, a
# source install keeps plain manual pages and no Debian metadata.
include(GNUInstallDirs)

option(QEL_DEBIAN_LAYOUT "Install with Debian's layout (gzipped manual pages, copyright, changelog)" OFF)
# Debian revision of the packages: version <project version>-<revision>.
set(QEL_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")

set(QEL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS qel_fw_upgrade RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT utility)
install(TARGETS qel_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
# udev looks in lib/udev/rules.d under /usr whatever the library folder is
# called on this architecture, so this is not CMAKE_INSTALL_LIBDIR.
install(FILES data/udev/70-qel-fw-upgrade.rules DESTINATION lib/udev/rules.d COMPONENT utility)
# Where bash-completion loads a command's completion on demand.
install(FILES data/bash-completion/qel_fw_upgrade DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        COMPONENT utility)
# The package's name, not the project's: Debian keeps a package's documents
# under its own name. The user's README, not the developer's.
install(FILES doc/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qel-fw-upgrade COMPONENT utility)
# The administrator's list of SuperSpeed ids, all comments: the utility reads
# /etc/qel-fw-upgrade/superspeed-ids, so the package puts it there (a
# conffile, kept across upgrades), a source install under its prefix's etc/.
if(QEL_DEBIAN_LAYOUT)
  install(FILES packaging/superspeed-ids DESTINATION /etc/qel-fw-upgrade COMPONENT utility)
else()
  install(FILES packaging/superspeed-ids DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/qel-fw-upgrade COMPONENT utility)
endif()

if(NOT QEL_DEBIAN_LAYOUT)
  install(FILES doc/qel_fw_upgrade.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT utility)
  install(FILES doc/qel_sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
else()
  find_program(QEL_GZIP gzip REQUIRED)
  # gzip -n leaves out the file's name and time, so the packages come out the
  # same from the same sources.
  set(gzipped)
  foreach(source doc/qel_fw_upgrade.1 doc/qel_sim.1 packaging/changelog)
    get_filename_component(name ${source} NAME)
    if(name STREQUAL "changelog")
      set(name changelog.Debian)
    endif()
    set(plain ${CMAKE_CURRENT_BINARY_DIR}/debian/${name})
    add_custom_command(
      OUTPUT ${plain}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${plain}
      COMMAND ${QEL_GZIP} -9nf ${plain}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source}
      COMMENT "Compressing ${source}"
      VERBATIM)
    list(APPEND gzipped ${plain}.gz)
  endforeach()
  add_custom_target(qel_debian_files ALL DEPENDS ${gzipped})

  set(debian ${CMAKE_CURRENT_BINARY_DIR}/debian)
  install(FILES ${debian}/qel_fw_upgrade.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT utility)
  install(FILES ${debian}/qel_sim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
  foreach(component_package utility:qel-fw-upgrade sim:qel-sim)
    string(REPLACE ":" ";" pair ${component_package})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${QEL_PACKAGING_DIR}/copyright ${debian}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    install(FILES ${QEL_PACKAGING_DIR}/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package} COMPONENT ${component})
  endforeach()
endif()

set(QEL_PACKAGE_CONTACT "qel_fw_upgrade maintainers <qel-fw-upgrade@example.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel-fw-upgrade)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QEL_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL utility sim)
set(CPACK_DEBIAN_UTILITY_PACKAGE_NAME qel-fw-upgrade)
set(CPACK_DEBIAN_SIM_PACKAGE_NAME qel-sim)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QEL_DEBIAN_REVISION})
# <package>_<version>-<revision>_<architecture>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the shared libraries each package's programs link
# (dpkg-shlibdeps), so the utility's names neither umockdev nor glib. The
# simulator also loads umockdev's preload library by name at run time, which
# no ELF header tells.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS umockdev)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_UTILITY_PACKAGE_CONTROL_EXTRA "${QEL_PACKAGING_DIR}/postinst;${QEL_PACKAGING_DIR}/conffiles")
# First line the summary, then the rest. No quotes inside: CPack would turn
# them into list separators.
set(CPACK_DEBIAN_UTILITY_DESCRIPTION
    "find Qel Systems and upgrade or verify their controller firmware
qel_fw_upgrade finds the Qel RF signal systems reachable from this host over
USB (FTDI bridge, SuperSpeed USB), Ethernet and RS-422 serial lines, prints
the identity of the chosen system's synthesiser and controller, and upgrades
the controller's firmware from an Intel-HEX .MCS image or has the controller
verify the image it holds. A script names the system with -s, or a host
behind a router with --address.
.
The udev rules give the user at the local seat and the members of the group
plugdev access to the systems' USB devices; serial lines need the group
dialout.")
set(CPACK_DEBIAN_SIM_DESCRIPTION
    "simulated Qel System for trying qel_fw_upgrade without hardware
qel_sim is a simulated Qel System, a controller and its synthesiser, that
answers qel_fw_upgrade as the real units do, over Ethernet, a serial line or
an emulated USB device (an FTDI bridge or a SuperSpeed device, built on
umockdev), and can be told to misbehave. It is meant for tests and
demonstrations and needs no hardware, kernel module or root.")
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git/" "/\\\\.git$")
include(CPack)
