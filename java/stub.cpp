// The stub-based front end: one entry point per native method of JALTSocket.
// Each reads the object's fields and its argument slots, calls the shared
// logic and hands the result back on the operand stack.
#include "binding.h"
#include "jaltsocket_stubs.h"
#include "native_stub.h"

// C linkage keeps each entry point's name unmangled so it can be looked up by that name, and
// default visibility keeps it exported even when the library is built with hidden symbols.
#define JSTUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using jaltjava::Option;

// The text of a string field, converted into `buf`; nullptr for null.
const char *text(const jstub_slot &field, char (&buf)[jaltjava::kTextSize]) {
  // The result points into the caller's buffer, so it is valid only while that buffer lives. A
  // null string leaves the buffer untouched.
  return jstub_string_to_cstring(static_cast<const jstub_string *>(field.h), buf, sizeof buf);
}

// The bytes and element count of the byte-array handle in `slot`.
struct Bytes {
  void *bytes = nullptr;
  std::size_t length = 0;
};
Bytes bytes(const jstub_slot &slot) {
  const auto *a = static_cast<const jstub_byte_array *>(slot.h);
  // A null array yields a null pointer and length 0, which the shared logic must accept: send then
  // prints nothing and receive returns -1.
  if (!a || !a->body) return {};
  // This is the array's own size, not the length the Java caller asked for. Both go to the shared
  // logic, which caps the request: 100000 asked of a 10-byte array sends 10 bytes.
  return {a->body, a->length};
}

int socket_id(const jstub_jaltsocket_fields *self) { return jstub_int(&self->socketId); }

// A method with an int result whose logic needs only the socket id.
template <typename F>
jstub_slot *with_result(jstub_slot *stack, F logic) {
  const jstub_jaltsocket_fields *self = jstub_this(stack);
  // A null object skips the logic but still returns -1, because a method with an int result must
  // move the stack pointer by one slot on every path. The result overwrites slot 0, where the
  // object was, so the logic has to finish first.
  return jstub_return_int(stack, self ? logic(self) : -1);
}

jstub_slot *setter(jstub_slot *stack, Option o) {
  const int value = jstub_int(&stack[1]);
  return with_result(stack, [&](auto *self) { return jaltjava::set_option(socket_id(self), o, value); });
}

jstub_slot *getter(jstub_slot *stack, Option o) {
  return with_result(stack, [&](auto *self) { return jaltjava::get_option(socket_id(self), o); });
}

}  // namespace

JSTUB_EXPORT jstub_slot *Java_JALTSocket_JALTSocketCreate_stub(jstub_slot *stack, jstub_env *) {
  jstub_jaltsocket_fields *self = jstub_this(stack);
  if (!self) return stack;
  int id;
  // The field is written only when create reports that it set the id, and otherwise keeps its old
  // value. A socket call that fails still stores -1 here. Any nonzero flag, such as -3, selects
  // JALT_LR, and 0 selects JALT_UR.
  if (jaltjava::create(jstub_int(&stack[1]), &id)) jstub_set_int(&self->socketId, id);
  return stack;
}

JSTUB_EXPORT jstub_slot *Java_JALTSocket_JALTSocketBind_stub(jstub_slot *stack, jstub_env *) {
  return with_result(stack, [](auto *self) {
    char host[jaltjava::kTextSize];
    return jaltjava::bind(socket_id(self), text(self->hostName, host), jstub_int(&self->localPort));
  });
}

JSTUB_EXPORT jstub_slot *Java_JALTSocket_JALTSocketConnect_stub(jstub_slot *stack, jstub_env *) {
  return with_result(stack, [](auto *self) {
    char group[jaltjava::kTextSize];
    return jaltjava::connect(socket_id(self), text(self->groupAddress, group),
                             jstub_int(&self->groupPort));
  });
}

JSTUB_EXPORT jstub_slot *Java_JALTSocket_JALTSocketJoin_stub(jstub_slot *stack, jstub_env *) {
  return with_result(stack, [](auto *self) {
    char group[jaltjava::kTextSize];
    // Only the group address is passed; the port is the one given to the earlier bind.
    return jaltjava::join(socket_id(self), text(self->groupAddress, group));
  });
}

JSTUB_EXPORT jstub_slot *Java_JALTSocket_JALTSocketLeave_stub(jstub_slot *stack, jstub_env *) {
  return with_result(stack, [](auto *self) {
    char group[jaltjava::kTextSize];
    return jaltjava::leave(socket_id(self), text(self->groupAddress, group));
  });
}

JSTUB_EXPORT jstub_slot *Java_JALTSocket_JALTSocketSend_stub(jstub_slot *stack, jstub_env *) {
  if (const jstub_jaltsocket_fields *self = jstub_this(stack)) {
    Bytes b = bytes(stack[1]);
    // The method is void in Java, so the result is dropped and a failure shows only as printed
    // text.
    jaltjava::send(socket_id(self), b.bytes, b.length, jstub_int(&stack[2]));
  }
  return stack;
}

JSTUB_EXPORT jstub_slot *Java_JALTSocket_JALTSocketReceive_stub(jstub_slot *stack, jstub_env *) {
  Bytes b = bytes(stack[1]);
  const int length = jstub_int(&stack[2]);
  return with_result(stack, [&](auto *self) {
    return jaltjava::receive(socket_id(self), b.bytes, b.length, length);
  });
}

JSTUB_EXPORT jstub_slot *Java_JALTSocket_JALTSocketClose_stub(jstub_slot *stack, jstub_env *) {
  if (const jstub_jaltsocket_fields *self = jstub_this(stack)) jaltjava::close(socket_id(self));
  return stack;
}

JSTUB_EXPORT jstub_slot *Java_JALTSocket_JALTSocketTerminate_stub(jstub_slot *stack, jstub_env *) {
  // Only the id matters, so another thread can use a different object with the same socketId to
  // wake a blocked receive, which then returns -1.
  if (const jstub_jaltsocket_fields *self = jstub_this(stack)) jaltjava::terminate(socket_id(self));
  return stack;
}

// The two parameters are separate because the Java method name and the enumerator can differ, as
// in MTU and Mtu.
#define JSTUB_OPTION(name, option)                                                          \
  JSTUB_EXPORT jstub_slot *Java_JALTSocket_JALTSocketSet##name##_stub(jstub_slot *stack,    \
                                                                      jstub_env *) {        \
    return setter(stack, Option::option);                                                   \
  }                                                                                         \
  JSTUB_EXPORT jstub_slot *Java_JALTSocket_JALTSocketGet##name##_stub(jstub_slot *stack,    \
                                                                      jstub_env *) {        \
    return getter(stack, Option::option);                                                   \
  }
// A value read back need not equal the one set: a rate of 10000000 reads back as 50000, half the
// amount due per 10 ms.
JSTUB_OPTION(Rate, Rate)
JSTUB_OPTION(Data, Data)
JSTUB_OPTION(Fec, Fec)
JSTUB_OPTION(MTU, Mtu)
JSTUB_OPTION(SendBuffer, SendBuffer)
JSTUB_OPTION(RecvBuffer, RecvBuffer)
#undef JSTUB_OPTION

JSTUB_EXPORT jstub_slot *Java_JALTSocket_JALTSocketPrintStat_stub(jstub_slot *stack, jstub_env *) {
  return with_result(stack, [](auto *self) { return jaltjava::print_stat(socket_id(self)); });
}
