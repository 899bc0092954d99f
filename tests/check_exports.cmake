# Fails unless the dynamic symbol table of LIB defines exactly its exports (the 13 and mc_recvfrom).
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/check_exports.cmake)
set(want JALT_Cleanup JALT_GetLastError JALT_Startup mc_bind mc_close mc_connect
  mc_getsockopt mc_join mc_leave mc_recv mc_recvfrom mc_send mc_setsockopt mc_socket)
jalt_check_exports(${LIB} want)
