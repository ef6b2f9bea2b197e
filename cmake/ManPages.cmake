# Manual pages. A program's page is made from its own --help by help2man, with the sections
# --help does not carry (files, signals, exit status, examples, see also) from
# docs/man/<program>.h2m, so page and --help cannot drift apart; tests/docs compares them.
# Hand-written pages (a settings file's format) are scdoc sources docs/man/<name>.<section>.scd.
# Pages are built into man/ of the build folder and installed gzipped.

# Sanitizer and fuzzing builds test the code, not the pages: they make none.
if(VANTREL_SANITIZE OR VANTREL_FUZZ)
  return()
endif()
find_program(HELP2MAN_EXECUTABLE help2man)
find_program(SCDOC_EXECUTABLE scdoc)
if(NOT HELP2MAN_EXECUTABLE OR NOT SCDOC_EXECUTABLE)
  message(WARNING "help2man or scdoc is missing: no manual pages (scripts/setup.sh installs them)")
  return()
endif()

set(man_dir ${CMAKE_BINARY_DIR}/man)
set(man_pages "")

# vantrel_program_page(<program> <component>)
function(vantrel_program_page program component)
  set(page ${man_dir}/${program}.1)
  set(include ${CMAKE_SOURCE_DIR}/docs/man/${program}.h2m)
  if(NOT EXISTS ${include})
    message(WARNING "${program} has no docs/man/${program}.h2m: its page lacks files, signals, "
                    "exit status, examples and see also")
    set(include "")
  endif()
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${HELP2MAN_EXECUTABLE} -DPROGRAM=$<TARGET_FILE:${program}>
            -DVERSION=${PROJECT_VERSION} -DINCLUDE=${include} -DOUTPUT=${page}
            -P ${CMAKE_SOURCE_DIR}/cmake/HelpToMan.cmake
    COMMAND ${GZIP_EXECUTABLE} -9nkf ${page}
    DEPENDS ${program} ${include} ${CMAKE_SOURCE_DIR}/cmake/HelpToMan.cmake
    COMMENT "Manual page ${program}(1)" VERBATIM)
  set(man_pages ${man_pages} ${page}.gz PARENT_SCOPE)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

foreach(program IN LISTS VANTREL_HEADLESS_PROGRAMS)
  vantrel_program_page(${program} relay)
endforeach()
if(TARGET vantrel-relay-qt)
  vantrel_program_page(vantrel-relay-qt qt)
endif()

file(GLOB scdoc_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.scd)
foreach(source IN LISTS scdoc_sources)
  get_filename_component(name ${source} NAME)
  string(REGEX REPLACE "\\.scd$" "" name ${name})
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${name})
  add_custom_command(OUTPUT ${man_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${SCDOC_EXECUTABLE} ${source} ${man_dir}/${name}
    COMMAND ${GZIP_EXECUTABLE} -9nkf ${man_dir}/${name}
    DEPENDS ${source} COMMENT "Manual page ${name}" VERBATIM)
  list(APPEND man_pages ${man_dir}/${name}.gz)
  install(FILES ${man_dir}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT relay)
endforeach()

# Pages made from a guide in docs/, so the page and the guide cannot drift apart.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(guide ${CMAKE_SOURCE_DIR}/docs/protocol.md)
  set(page ${man_dir}/vantrel-relay-protocol.7)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/MarkdownToScdoc.py ${guide}
            vantrel-relay-protocol 7 "what clients of Vantrel Relay send and receive"
            > ${page}.scd
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${SCDOC_EXECUTABLE} ${page}.scd ${page}
    COMMAND ${GZIP_EXECUTABLE} -9nkf ${page}
    DEPENDS ${guide} ${CMAKE_SOURCE_DIR}/cmake/MarkdownToScdoc.py
    COMMENT "Manual page vantrel-relay-protocol.7" VERBATIM)
  list(APPEND man_pages ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7 COMPONENT relay)
else()
  message(WARNING "python3 is missing: no vantrel-relay-protocol(7) page")
endif()

add_custom_target(vantrel-man-pages ALL DEPENDS ${man_pages})
