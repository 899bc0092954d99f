# Fails unless the dynamic symbol table of LIB defines exactly the entry
# points of JALTSocket's native methods (Java_JALTSocket_<Method>_stub for the
# stub interface and Java_JALTSocket_<Method> for JNI) and the JNI methods of
# org.jalt.Native (Java_org_jalt_Native_<method>).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/check_exports.cmake)
set(methods Create Bind Connect Join Leave Send Receive Close Terminate
  SetRate SetData SetFec SetMTU SetSendBuffer SetRecvBuffer
  GetRate GetData GetFec GetMTU GetSendBuffer GetRecvBuffer PrintStat)
set(want "")
foreach(m ${methods})
  list(APPEND want Java_JALTSocket_JALTSocket${m}_stub Java_JALTSocket_JALTSocket${m})
endforeach()
foreach(m open bind connect join leave close send sendDirect receive receiveDirect
    setOption getOption setOptionBytes resetOption counters lockedSender
    errorSymbol errorText)
  list(APPEND want Java_org_jalt_Native_${m})
endforeach()
jalt_check_exports(${LIB} want)
