# Fails unless the dynamic symbol table of LIB defines exactly the entry
# points of JALTSocket's native methods: Java_JALTSocket_<Method>_stub for the
# stub interface and Java_JALTSocket_<Method> for JNI.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
set(methods Create Bind Connect Join Leave Send Receive Close Terminate
  SetRate SetData SetFec SetMTU SetSendBuffer SetRecvBuffer
  GetRate GetData GetFec GetMTU GetSendBuffer GetRecvBuffer PrintStat)
set(want "")
foreach(m ${methods})
  list(APPEND want Java_JALTSocket_JALTSocket${m}_stub Java_JALTSocket_JALTSocket${m})
endforeach()
list(SORT want)
if(NOT "${found}" STREQUAL "${want}")
  message(FATAL_ERROR "exported symbols differ:\n got:  ${found}\n want: ${want}")
endif()
list(LENGTH found n)
message(STATUS "${n} entry points exported")
