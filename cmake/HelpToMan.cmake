# Makes one program's manual page from its --help: cmake -DHELP2MAN=... -DPROGRAM=...
# -DVERSION=... -DINCLUDE=<docs/man/program.h2m or empty> -DOUTPUT=<page> -P HelpToMan.cmake
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
set(include_args "")
if(INCLUDE)
  set(include_args --include ${INCLUDE})
endif()
# The desktop program answers --help before it needs a display; offscreen keeps it from
# looking for one all the same. A fixed locale gives the same page on every machine.
set(ENV{QT_QPA_PLATFORM} offscreen)
set(ENV{LC_ALL} C.UTF-8)
execute_process(COMMAND ${HELP2MAN} --no-info --version-string=${VERSION} ${include_args}
                        --output=${OUTPUT} ${PROGRAM}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM}")
endif()
# help2man puts an option list without its own heading under DESCRIPTION; a page lists the
# options under OPTIONS, with the subheadings of a grouped list ("Device:") below it.
file(READ ${OUTPUT} page)
if(NOT page MATCHES "\n\\.SH OPTIONS\n")
  string(FIND "${page}" "\n.TP\n" first_option)
  if(first_option GREATER -1)
    string(SUBSTRING "${page}" 0 ${first_option} head)
    string(SUBSTRING "${page}" ${first_option} -1 tail)
    if(head MATCHES "^(.*)(\n\\.SS [^\n]*)$")
      set(head "${CMAKE_MATCH_1}")
      set(tail "${CMAKE_MATCH_2}${tail}")
    endif()
    set(page "${head}\n.SH OPTIONS${tail}")
  endif()
endif()
# An indented block of several lines in --help that is no option (a settings file, say) is an
# example: shown line by line as written, where help2man would fill it into one paragraph.
set(shaped "")
string(FIND "${page}" "\n.IP\n" start)
while(NOT start EQUAL -1)
  math(EXPR body "${start} + 5")
  string(SUBSTRING "${page}" 0 ${body} before)
  string(SUBSTRING "${page}" ${body} -1 page)
  string(FIND "${page}" "\n." end)
  if(end EQUAL -1)
    string(LENGTH "${page}" end)
  endif()
  string(SUBSTRING "${page}" 0 ${end} block)
  string(SUBSTRING "${page}" ${end} -1 page)
  if(block MATCHES "\n")
    set(block ".nf\n${block}\n.fi")
  endif()
  string(APPEND shaped "${before}${block}")
  string(FIND "${page}" "\n.IP\n" start)
endwhile()
file(WRITE ${OUTPUT} "${shaped}${page}")
