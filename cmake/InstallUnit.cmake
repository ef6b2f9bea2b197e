# Installs one systemd user unit (UNIT) into <prefix>/lib/systemd/user with its programs in
# BINDIR: "@bindir@" and an ExecStart of /usr/bin name that folder. Included from the install
# script with UNIT, BINDIR and STAGING (a folder of the build tree) set.
get_filename_component(name ${UNIT} NAME)
file(READ ${UNIT} text)
string(REPLACE "@bindir@" "${BINDIR}" text "${text}")
string(REGEX REPLACE "(^|\n)ExecStart=/usr/bin/" "\\1ExecStart=${BINDIR}/" text "${text}")
file(WRITE ${STAGING}/${name} "${text}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
     FILES ${STAGING}/${name})
