# Where every installed file goes (the FHS layout), and the build folder's mirror of the
# installed share/, so that a program run from the build folder finds its data the way an
# installed one does and no path of the source or build tree is compiled into a program.
#
# Two components, one Debian package each: "relay" (headless: relay, tools, framework, data,
# units, manual pages, the Python client) and "qt" (the desktop program, its menu entry and icons).

set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME relay)
set(VANTREL_DATADIR ${CMAKE_INSTALL_DATADIR}/vantrel-relay)
set(VANTREL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/vantrel-relay)
find_program(GZIP_EXECUTABLE gzip REQUIRED)

# Programs: vantrel-relay and every tools/<name> program ship headless.
set(VANTREL_HEADLESS_PROGRAMS "")
foreach(candidate vantrel-relay ${VANTREL_TOOL_PROGRAMS})
  if(TARGET ${candidate})
    list(APPEND VANTREL_HEADLESS_PROGRAMS ${candidate})
  endif()
endforeach()
install(TARGETS ${VANTREL_HEADLESS_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
install(TARGETS vantrelframework LIBRARY DESTINATION ${VANTREL_PRIVATE_LIBDIR} NAMELINK_SKIP COMPONENT relay)
if(TARGET vantrel-relay-qt)
  install(TARGETS vantrel-relay-qt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qt)
endif()

# Data the programs read: the shipped settings and the status and notification images.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/share)
if(NOT EXISTS ${CMAKE_BINARY_DIR}/share/vantrel-relay)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/resources ${CMAKE_BINARY_DIR}/share/vantrel-relay SYMBOLIC)
endif()
install(FILES resources/Customer.plist DESTINATION ${VANTREL_DATADIR} COMPONENT relay)
install(DIRECTORY resources/icons/ DESTINATION ${VANTREL_DATADIR}/icons COMPONENT relay
        PATTERN hicolor EXCLUDE PATTERN "*.py" EXCLUDE)

# Catalogues: every resources/po/<lang>.po compiled to share/locale/<lang>/LC_MESSAGES.
find_program(MSGFMT_EXECUTABLE msgfmt REQUIRED)
file(GLOB catalogue_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/po/*.po)
set(catalogues "")
foreach(po IN LISTS catalogue_sources)
  get_filename_component(lang ${po} NAME_WE)
  set(dir ${CMAKE_BINARY_DIR}/share/locale/${lang}/LC_MESSAGES)
  add_custom_command(OUTPUT ${dir}/vantrel-relay.mo
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
                     COMMAND ${MSGFMT_EXECUTABLE} --check-format -o ${dir}/vantrel-relay.mo ${po}
                     DEPENDS ${po} VERBATIM)
  list(APPEND catalogues ${dir}/vantrel-relay.mo)
  install(FILES ${dir}/vantrel-relay.mo DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${lang}/LC_MESSAGES
          COMPONENT relay)
endforeach()
add_custom_target(vantrel-catalogues ALL DEPENDS ${catalogues})

# systemd user units: every resources/*.service and *.socket, pointed at the installed
# programs' folder (known only when installing, as `cmake --install --prefix` may choose
# another prefix).
file(GLOB units CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*.service
     ${CMAKE_SOURCE_DIR}/resources/*.socket)
foreach(unit IN LISTS units)
  install(CODE "
    set(UNIT \"${unit}\")
    set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(STAGING \"${CMAKE_BINARY_DIR}/units\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/InstallUnit.cmake\")" COMPONENT relay)
endforeach()

# The Python client, standard library only, in Debian's folder for modules of every Python 3
# version (lib/python3/dist-packages); it ships with the relay whose wire it speaks.
set(VANTREL_PYTHONDIR lib/python3/dist-packages CACHE STRING
    "Folder under the prefix for the Python module vantrel_relay")
install(DIRECTORY python/vantrel_relay DESTINATION ${VANTREL_PYTHONDIR} COMPONENT relay
        FILES_MATCHING PATTERN "*.py" PATTERN __pycache__ EXCLUDE)

# The udev rule matches every adapter of a common chip, so it is an example to adapt, never
# an active rule; the guides go beside it.
install(DIRECTORY resources/udev/ DESTINATION ${VANTREL_DOCDIR}/examples COMPONENT relay)
file(GLOB settings_examples CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*.conf)
install(FILES ${settings_examples} DESTINATION ${VANTREL_DOCDIR}/examples COMPONENT relay)
file(GLOB guides CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${guides} DESTINATION ${VANTREL_DOCDIR} COMPONENT relay)

# The desktop program's menu entry and the application icon of the hicolor theme
# (resources/icons/hicolor/<size>/apps/vantrel-relay.png and scalable/apps/vantrel-relay.svg).
if(TARGET vantrel-relay-qt)
  install(FILES resources/vantrel-relay.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT qt)
  install(DIRECTORY resources/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT qt)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)
