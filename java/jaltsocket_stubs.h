/* The stub entry points of JALTSocket's native methods (see native_stub.h
 * for the calling convention). Methods with an int result store it in slot 0
 * and return stack + 1; the others return stack.
 *
 *   Create      slot 1: flag (non-zero: JALT_LR, 0: JALT_UR)   no result
 *   Bind, Connect, Join, Leave                                   int
 *   Send        slot 1: byte[], slot 2: length                   no result
 *   Receive     slot 1: byte[], slot 2: length                   int
 *   Close, Terminate                                             no result
 *   Set<Option> slot 1: value                                    int
 *   Get<Option>, PrintStat                                       int */
#ifndef JALTJAVA_JALTSOCKET_STUBS_H
#define JALTJAVA_JALTSOCKET_STUBS_H

#include "native_stub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JALTSOCKET_STUB(method)               \
  __attribute__((visibility("default"))) jstub_slot * \
      Java_JALTSocket_JALTSocket##method##_stub(jstub_slot *stack, jstub_env *env)

JALTSOCKET_STUB(Create);
JALTSOCKET_STUB(Bind);
JALTSOCKET_STUB(Connect);
JALTSOCKET_STUB(Join);
JALTSOCKET_STUB(Leave);
JALTSOCKET_STUB(Send);
JALTSOCKET_STUB(Receive);
JALTSOCKET_STUB(Close);
JALTSOCKET_STUB(Terminate);
JALTSOCKET_STUB(SetRate);
JALTSOCKET_STUB(SetData);
JALTSOCKET_STUB(SetFec);
JALTSOCKET_STUB(SetMTU);
JALTSOCKET_STUB(SetSendBuffer);
JALTSOCKET_STUB(SetRecvBuffer);
JALTSOCKET_STUB(GetRate);
JALTSOCKET_STUB(GetData);
JALTSOCKET_STUB(GetFec);
JALTSOCKET_STUB(GetMTU);
JALTSOCKET_STUB(GetSendBuffer);
JALTSOCKET_STUB(GetRecvBuffer);
JALTSOCKET_STUB(PrintStat);

#undef JALTSOCKET_STUB

#ifdef __cplusplus
}
#endif

#endif /* JALTJAVA_JALTSOCKET_STUBS_H */
