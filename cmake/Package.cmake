# Two Debian packages, as Debian splits a daemon from its desktop client: vantrel-relay
# (headless, no Qt) and vantrel-relay-qt (the desktop program; depends on vantrel-relay).
# `cpack -G DEB` in the build folder makes them (scripts/package.sh does it all).

set(VANTREL_PACKAGE_MAINTAINER "Vantrel Relay developers <relay@vantrel.invalid>"
    CACHE STRING "Maintainer named in the Debian packages")
set(VANTREL_DEB_RELEASE 1)
set(VANTREL_DEB_VERSION ${PROJECT_VERSION}-${VANTREL_DEB_RELEASE})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel-relay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VANTREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VANTREL_PACKAGE_MAINTAINER})
# Staged through DESTDIR, so that install-time code (the units' ExecStart) sees the package's
# prefix and not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VANTREL_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE vantrel-relay)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies from the libraries each program links; the framework is found in the build
# folder (it is private to the relay package, which the desktop package depends on exactly).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})

set(CPACK_COMPONENTS_ALL relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_NAME vantrel-relay)
string(JOIN "\n" CPACK_COMPONENT_RELAY_DESCRIPTION
    "EEG headset relay: readings served to local applications over TCP"
    "Vantrel Relay finds an EEG headset's serial device, decodes its packet"
    "stream and serves the readings as JSON records over TCP port 13854 to"
    "applications on this computer: every raw sample, blinks, attention,"
    "meditation, signal quality and band powers. It survives a headset switched"
    "off or unplugged and can record to CSV."
    ""
    "This package holds the headless relay with its systemd user units (always"
    "on, or started by a socket for the first application), the"
    "virtual headset vantrel-sim, the terminal client vantrel-monitor, the"
    "stream decoder vantrel-decode and the soak test vantrel-soak, and the"
    "Python 3 module vantrel_relay, a client of the relay.")
# The module needs nothing but Python itself, which the relay does not.
set(CPACK_DEBIAN_RELAY_PACKAGE_SUGGESTS python3)
if(TARGET vantrel-mqtt)
  string(APPEND CPACK_COMPONENT_RELAY_DESCRIPTION "\n"
         "The bridge vantrel-mqtt, with a user unit of its own, publishes the\n"
         "readings to an MQTT broker for other machines.")
endif()
if(TARGET vantrel-relay-qt)
  list(APPEND CPACK_COMPONENTS_ALL qt)
  set(CPACK_DEBIAN_QT_PACKAGE_NAME vantrel-relay-qt)
  set(CPACK_DEBIAN_QT_PACKAGE_DEPENDS "vantrel-relay (= ${VANTREL_DEB_VERSION})")
  string(JOIN "\n" CPACK_COMPONENT_QT_DESCRIPTION
      "EEG headset relay: desktop program with a tray icon"
      "Vantrel Relay serves an EEG headset's readings to applications on this"
      "computer. This package holds the desktop program: a tray icon that shows"
      "whether the headset and applications are connected, desktop"
      "notifications, and a preferences window for recording and starting at"
      "login.")
endif()

# Each package carries its copyright file and Debian changelog.
string(TIMESTAMP VANTREL_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog.Debian
               @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
                   COMMAND ${GZIP_EXECUTABLE} -9nkf ${CMAKE_BINARY_DIR}/debian/changelog.Debian
                   DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian VERBATIM)
add_custom_target(vantrel-debian-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
                ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
