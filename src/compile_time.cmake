# Writes the compilation date and time that "--version" shows, in the form of the
# compiler's __DATE__ and __TIME__ ("Dec  6 2026", "15:29:17"). The time is taken
# from SOURCE_DATE_EPOCH, in UTC, when that is set (a reproducible build: the same
# sources give the same program), else it is the local time of the build. Run by
# the build whenever the program is linked anew.
#
#   cmake -DOUTPUT=<header> -P compile_time.cmake
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(zone UTC)  # string(TIMESTAMP) reads SOURCE_DATE_EPOCH itself
endif()
string(TIMESTAMP stamp "%m %d %Y %H:%M:%S" ${zone})
string(REGEX MATCH "^([0-9][0-9]) ([0-9][0-9]) ([0-9]+) (.*)$" _ "${stamp}")
set(year "${CMAKE_MATCH_3}")
set(time "${CMAKE_MATCH_4}")
# Month names of the C locale, whatever the locale of the build.
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
math(EXPR index "${CMAKE_MATCH_1} - 1")
list(GET months ${index} month)
string(REGEX REPLACE "^0" " " day "${CMAKE_MATCH_2}")
set(date "${month} ${day} ${year}")
file(WRITE ${OUTPUT}.tmp
     "// compile_time: when the program was built, for \"--version\" (written by src/compile_time.cmake).\n"
     "#pragma once\n\n"
     "#define QORV_COMPILE_DATE \"${date}\"\n"
     "#define QORV_COMPILE_TIME \"${time}\"\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
