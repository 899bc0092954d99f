# cmake -DHELP2MAN=... -DTOOL=... -DNAME=... -DINCLUDE=... -DVERSION=... -DOUT=PAGE.1.gz
#   -P man_page.cmake
# A tool's manual page from its --help (and --version, where the tool
# answers it; else VERSION), with the sections of INCLUDE, compressed with
# gzip -9n (no name or time stamp inside, as Debian wants manual pages).
execute_process(COMMAND ${TOOL} --version RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  set(version_arg "")
else()
  set(version_arg --version-string=${VERSION})
endif()
string(REGEX REPLACE "\\.gz$" "" page "${OUT}")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1 ${version_arg} --name=${NAME}
    --include=${INCLUDE} --output=${page} ${TOOL}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${TOOL}")
endif()
execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
