// The logic of JALTSocket's native methods, shared by the two front ends
// (stub.cpp for the stub-based interface, jni.cpp for JNI). The front ends
// read the object's fields and arguments, hand them over as plain values and
// store what comes back; everything else happens here.
//
// Texts arrive already converted into a zero-terminated buffer of
// kTextSize bytes, or as nullptr for a null string. Byte arrays arrive as
// their bytes and element count, or as nullptr for a null array.
#pragma once

#include <cstddef>

namespace jaltjava {

inline constexpr std::size_t kTextSize = 50;

// JALTSocketCreate: starts the library and opens a JALT_LR socket (flag
// non-zero) or a JALT_UR socket (flag 0). True when *socket_id is to be
// stored into the object (the socket call was made; it may hold -1).
bool create(int flag, int *socket_id);

// JALTSocketBind / Connect / Join / Leave: 0, or -1 after a failure.
int bind(int socket_id, const char *host_name, int local_port);
int connect(int socket_id, const char *group_address, int group_port);
int join(int socket_id, const char *group_address);
int leave(int socket_id, const char *group_address);

// JALTSocketSend: sends at most array_length bytes.
void send(int socket_id, const void *bytes, std::size_t array_length, int length);

// JALTSocketReceive: receives at most array_length bytes; the count or -1.
int receive(int socket_id, void *bytes, std::size_t array_length, int length);

// The length handed to the library for an array of array_length elements.
int capped_length(int length, std::size_t array_length);

// JALTSocketClose.
void close(int socket_id);

// JALTSocketTerminate: makes a receive blocked on the socket return -1. The
// socket then serves only close.
void terminate(int socket_id);

enum class Option { Rate, Data, Fec, Mtu, SendBuffer, RecvBuffer };

// JALTSocketSet<Option>: 0 or -1. JALTSocketGet<Option>: the value or -1.
int set_option(int socket_id, Option option, int value);
int get_option(int socket_id, Option option);

// JALTSocketPrintStat: prints the statistics; their length (84) or -1.
int print_stat(int socket_id);

}  // namespace jaltjava
