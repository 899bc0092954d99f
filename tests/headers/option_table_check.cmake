# Every option of jalt.h is offered by every binding, so that an option
# added to the C interface cannot be forgotten in one of them.
#
#   cmake -DHEADER=include/jalt.h -DBINDINGS=cxx,java
#         -DBINDING_cxx=include/jalt.hpp -DBINDING_java=java/org/jalt
#         [-DPATTERN_java=<regex>] [-DEXEMPT_java=NAME,...] -P option_table_check.cmake
#
# The options are the "#define JALT_OPT_<NAME> <number>" lines of the
# header; each also has its old name "#define MC_OPT_<NAME> <number>" with
# the same number. A binding is a list of files or directories (searched
# for .hpp, .h, .cpp, .java and .py files); it offers an option when its
# text matches PATTERN_<binding>, a regular expression in which <NAME>
# stands for the option's name (MTU) and <NUMBER> for its number; the
# default is a mention of MC_OPT_<NAME> or JALT_OPT_<NAME>. A number a
# binding gives such a name ("MC_OPT_MTU = 1") must be the header's. The
# reserved options (no effect) need no binding; EXEMPT_<binding> names more
# that a binding leaves out on purpose.
cmake_minimum_required(VERSION 3.20)
file(STRINGS ${HEADER} lines REGEX "^#define (JALT|MC)_OPT_")
set(options "")
set(problems "")
foreach(line IN LISTS lines)
  if(line MATCHES "^#define JALT_OPT_([A-Z0-9_]+) +([0-9]+)")
    list(APPEND options ${CMAKE_MATCH_1})
    set(value_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  elseif(line MATCHES "^#define MC_OPT_([A-Z0-9_]+) +([0-9]+)")
    list(APPEND legacy ${CMAKE_MATCH_1})
    set(old_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()
foreach(o IN LISTS legacy)
  if(NOT DEFINED value_${o})
    list(APPEND problems "jalt.h: MC_OPT_${o} (${old_${o}}) has no JALT_OPT_${o}")
    list(APPEND options ${o})
    set(value_${o} ${old_${o}})
  endif()
endforeach()
if(NOT options)
  message(FATAL_ERROR "no option found in ${HEADER}")
endif()
foreach(o IN LISTS options)
  if(NOT DEFINED old_${o})
    list(APPEND problems "jalt.h: JALT_OPT_${o} (${value_${o}}) has no old name MC_OPT_${o}")
  elseif(NOT old_${o} EQUAL value_${o})
    list(APPEND problems "jalt.h: MC_OPT_${o} is ${old_${o}}, JALT_OPT_${o} ${value_${o}}")
  endif()
endforeach()

string(REPLACE "," ";" bindings "${BINDINGS}")
foreach(b IN LISTS bindings)
  string(REPLACE "," ";" paths "${BINDING_${b}}")
  string(REPLACE "," ";" exempt "RESERVED5,RESERVED6,RESERVED7,${EXEMPT_${b}}")
  set(text "")
  foreach(p IN LISTS paths)
    if(IS_DIRECTORY ${p})
      file(GLOB_RECURSE files ${p}/*.hpp ${p}/*.h ${p}/*.cpp ${p}/*.java ${p}/*.py)
    elseif(EXISTS ${p})
      set(files ${p})
    else()
      list(APPEND problems "${b}: ${p} does not exist")
      set(files "")
    endif()
    foreach(f IN LISTS files)
      file(READ ${f} t)
      string(APPEND text "${t}\n")
    endforeach()
  endforeach()
  foreach(o IN LISTS options)
    if(o IN_LIST exempt)
      continue()
    endif()
    if(DEFINED PATTERN_${b})
      string(REPLACE "<NAME>" "${o}" pattern "${PATTERN_${b}}")
      string(REPLACE "<NUMBER>" "${value_${o}}" pattern "${pattern}")
    else()
      set(pattern "(MC|JALT)_OPT_${o}([^A-Z0-9_]|$)")
    endif()
    if(NOT text MATCHES "${pattern}")
      list(APPEND problems "${b}: lacks JALT_OPT_${o} (${value_${o}})")
    endif()
    string(REGEX MATCHALL "(MC|JALT)_OPT_${o} *= *[0-9]+" given "${text}")
    foreach(g IN LISTS given)
      string(REGEX REPLACE ".*= *" "" n "${g}")
      if(NOT n EQUAL value_${o})
        list(APPEND problems "${b}: gives MC_OPT_${o} the number ${n}, jalt.h ${value_${o}}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  list(REMOVE_DUPLICATES problems)
  list(JOIN problems "\n  " out)
  message(FATAL_ERROR "option table:\n  ${out}")
endif()
list(LENGTH options n)
message(STATUS "option table: ${n} options of jalt.h in ${BINDINGS}")
