# Results and factories of jalt.hpp are [[nodiscard]]: a program that
# discards one does not compile with -Werror, and the same program using
# the value does.
#   cmake -DCXX=<compiler> -DINCLUDE=<dir> -DWORK=<dir> -P nodiscard_check.cmake
# Each case: a name and statements, '@' between them; the last one's
# result is what must not be discarded.
set(cases
  "library|jalt::library()"
  "library with error code|std::error_code ec@ jalt::library{ec}"
  "sender|jalt::sender(jalt::socket_type::lr, {\"127.0.0.1\", 0}, {\"239.1.2.3\", 7000})"
  "receiver|std::error_code ec@ jalt::receiver(jalt::socket_type::lr, {\"127.0.0.1\", 1}, {\"239.1.2.3\", 1}, ec)"
  "receive|jalt::socket s@ std::byte b[4]@ s.receive(b)"
  "receive with error code|jalt::socket s@ std::byte b[4]@ std::error_code ec@ s.receive(b, ec)"
  "receive with a time-out|jalt::socket s@ std::byte b[4]@ s.receive(b, std::chrono::milliseconds(5))"
  "option read|jalt::socket s@ s.mtu()"
  "adopt|jalt::socket::adopt(3)"
  "thread error|jalt::thread_error()")
file(MAKE_DIRECTORY ${WORK})
set(failed "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 body)
  string(MAKE_C_IDENTIFIER "${name}" id)
  foreach(form discard use)
    if(form STREQUAL "discard")
      set(code "${body};")
    else()
      # The same statements with the last one's value used.
      string(FIND "${body}" "@" at REVERSE)
      math(EXPR from "${at} + 1")
      string(SUBSTRING "${body}" 0 ${from} head)
      string(SUBSTRING "${body}" ${from} -1 last)
      if(at EQUAL -1)
        set(head "")
      endif()
      set(code "${head} (void)(${last});")
    endif()
    string(REPLACE "@" ";" code "${code}")
    file(WRITE ${WORK}/${id}_${form}.cpp
      "#include <jalt.hpp>\nint main() {\n  ${code}\n  return 0;\n}\n")
    execute_process(COMMAND ${CXX} -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I${INCLUDE}
                            ${WORK}/${id}_${form}.cpp
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(form STREQUAL "discard" AND rc EQUAL 0)
      list(APPEND failed "discarding ${name} compiles without a warning")
    elseif(form STREQUAL "use" AND NOT rc EQUAL 0)
      list(APPEND failed "using ${name} does not compile: ${err}")
    endif()
  endforeach()
endforeach()
if(failed)
  list(JOIN failed "\n  " text)
  message(FATAL_ERROR "nodiscard check:\n  ${text}")
endif()
list(LENGTH cases n)
message(STATUS "nodiscard: ${n} cases checked")
