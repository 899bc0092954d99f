// The JNI front end of the package org.jalt: the native methods of
// org.jalt.Native, one library call each. Unlike JALTSocket's methods these
// print nothing and never shut the library down: a failure becomes an
// org.jalt.JaltException carrying the library's error number, thrown into
// the calling Java thread. Java memory is never held while the library
// blocks: byte arrays are copied in (send) and out (receive) around the
// call; direct buffers are used in place, as they never move.
#include <jni.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "jalt.h"

namespace {

// The version the package asks the library for: 2.0 (low byte major).
constexpr int kStartupVersion = 0x0002;
// A message has at most this many bytes (its length field is 16 bits), so a
// receive never needs more room.
constexpr int kMaxMessage = 65535;
// The receive time-out option (MC_OPT_RECV_TIMEOUT of jalt.h).
constexpr int kRecvTimeout = 19;

struct Code {
  int number;
  const char *symbol;
  const char *text;
};

// The library's own numbers, with the meanings jalt.h gives them.
constexpr Code kCodes[] = {
    {WSAEINTR, "WSAEINTR", "a blocking receive was cancelled"},
    {WSAEFAULT, "WSAEFAULT", "bad address, too short a length, value out of range"},
    {WSAEINVAL, "WSAEINVAL", "bad level, option, buffer or length"},
    {WSAENOTSOCK, "WSAENOTSOCK", "not a protocol socket, or wrong state for the call"},
    {WSAEMSGSIZE, "WSAEMSGSIZE", "message or packet too large"},
    {WSAENOPROTOOPT, "WSAENOPROTOOPT", "option cannot be read"},
    {WSAEPROTOTYPE, "WSAEPROTOTYPE", "socket type neither JALT_UR nor JALT_LR"},
    {WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT", "address family not supported"},
    {WSAENOBUFS, "WSAENOBUFS", "out of memory"},
    {WSAENOTCONN, "WSAENOTCONN", "data left over on a socket that is not a sender"},
    {10058, "WSAESHUTDOWN", "the socket's read side is shut down"},
    {WSAETIMEDOUT, "WSAETIMEDOUT", "timed out"},
    {WSAVERNOTSUPPORTED, "WSAVERNOTSUPPORTED", "version not supported"},
    {WSANOTINITIALISED, "WSANOTINITIALISED", "the library is not started"},
};

const Code *library_code(int number) {
  for (const Code &c : kCodes)
    if (c.number == number) return &c;
  return nullptr;
}

// Throws org.jalt.JaltException(operation, number) unless an exception is
// pending already (then that one reaches Java).
void throw_jalt(JNIEnv *env, const char *operation, int number) {
  if (env->ExceptionCheck()) return;
  jclass cls = env->FindClass("org/jalt/JaltException");
  if (!cls) return;
  jmethodID ctor = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;I)V");
  jstring op = ctor ? env->NewStringUTF(operation) : nullptr;
  if (op) {
    auto e = static_cast<jthrowable>(env->NewObject(cls, ctor, op, static_cast<jint>(number)));
    if (e) env->Throw(e);
  }
  env->DeleteLocalRef(cls);
}

// The error number of the calling thread's call that has just failed: the
// thread's own copy where the library keeps one, so that a failure in
// another thread at the same moment cannot stand in for it.
int last_error() {
#ifdef MC_OPT_THREAD_ERROR
  int number = 0;
  int length = sizeof number;
  if (mc_getsockopt(-1, MC_LEVEL, MC_OPT_THREAD_ERROR, &number, &length) == 0) return number;
#endif
  return JALT_GetLastError();
}

void throw_last(JNIEnv *env, const char *operation) {
  throw_jalt(env, operation, last_error());
}

void throw_java(JNIEnv *env, const char *cls_name, const char *message) {
  if (env->ExceptionCheck()) return;
  jclass cls = env->FindClass(cls_name);
  if (cls) env->ThrowNew(cls, message);
}

// The socket address of `address` (4 or 16 bytes) and `port`, and its length.
struct Address {
  sockaddr_storage storage{};
  int length = 0;
  const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

bool to_address(JNIEnv *env, jbyteArray address, jint port, jint scope, Address *out) {
  if (!address) {
    throw_java(env, "java/lang/NullPointerException", "address");
    return false;
  }
  const jsize n = env->GetArrayLength(address);
  if (n == 4) {
    auto *a = reinterpret_cast<sockaddr_in *>(&out->storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    env->GetByteArrayRegion(address, 0, 4, reinterpret_cast<jbyte *>(&a->sin_addr));
    out->length = sizeof *a;
  } else if (n == 16) {
    // Handed on as it is: the library says whether it takes IPv6.
    auto *a = reinterpret_cast<sockaddr_in6 *>(&out->storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    env->GetByteArrayRegion(address, 0, 16, reinterpret_cast<jbyte *>(&a->sin6_addr));
    a->sin6_scope_id = static_cast<uint32_t>(scope);
    out->length = sizeof *a;
  } else {
    throw_java(env, "java/lang/IllegalArgumentException", "an address has 4 or 16 bytes");
    return false;
  }
  return !env->ExceptionCheck();
}

using AddressCall = int (*)(int, const sockaddr *, int);

void address_call(JNIEnv *env, AddressCall call, const char *operation, jint fd, jbyteArray address,
                  jint port, jint scope) {
  Address a;
  if (!to_address(env, address, port, scope, &a)) return;
  if (call(fd, a.get(), a.length) == -1) throw_last(env, operation);
}

// Room for `n` bytes (at least one, so that the library never sees a null
// pointer for a length it is to refuse); null when memory is short.
std::unique_ptr<uint8_t[]> room(jint n) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n > 0 ? static_cast<size_t>(n) : 1]);
}

// The bytes pos to pos + len - 1 of a direct buffer; null, with an exception
// thrown, for another kind of buffer or a region outside it.
uint8_t *direct_region(JNIEnv *env, jobject buffer, jint pos, jint len) {
  auto *base = static_cast<uint8_t *>(env->GetDirectBufferAddress(buffer));
  if (!base) {
    throw_java(env, "java/lang/IllegalArgumentException", "not a direct buffer");
    return nullptr;
  }
  const jlong capacity = env->GetDirectBufferCapacity(buffer);
  if (pos < 0 || len < 0 || static_cast<jlong>(pos) + len > capacity) {
    throw_java(env, "java/lang/IndexOutOfBoundsException", "region outside the buffer");
    return nullptr;
  }
  return base + pos;
}

void send_bytes(JNIEnv *env, jint fd, const void *bytes, jint len) {
  if (mc_send(fd, bytes, len, 0) == -1) throw_last(env, "mc_send");
}

// Receives into `bytes` (room for `len`); the count, 0 when the socket's
// receive time-out passed (nothing was consumed), or -1 with the exception
// thrown.
int receive_bytes(JNIEnv *env, jint fd, void *bytes, jint len) {
  int r = mc_recv(fd, bytes, len, 0);
  if (r != -1) return r;
  int number = last_error();
  if (number == WSAETIMEDOUT) {
    // The receive time-out, or the idle time-out that ended the socket: only
    // a socket that lives on still answers an option call.
    uint32_t ms = 0;
    int length = sizeof ms;
    if (mc_getsockopt(fd, MC_LEVEL, kRecvTimeout, &ms, &length) == 0) return 0;
    number = last_error();
  }
  throw_jalt(env, "mc_recv", number);
  return -1;
}

// The failed call's name for an exception: the Java side names its options
// through the option table, so only the operation is given here.
const char *option_call(bool set) { return set ? "mc_setsockopt" : "mc_getsockopt"; }

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_org_jalt_Native_open(JNIEnv *env, jclass, jint type) {
  JALTDATA data{};
  int r = JALT_Startup(kStartupVersion, &data);
  if (r != 0) {
    // JALT_Startup returns its error number, or -1 with the number stored.
    throw_jalt(env, "JALT_Startup", r == -1 ? JALT_GetLastError() : r);
    return -1;
  }
  int fd = mc_socket(MC_FAMILY, type, 0);
  if (fd == -1) throw_last(env, "mc_socket");
  return fd;
}

JNIEXPORT void JNICALL Java_org_jalt_Native_bind(JNIEnv *env, jclass, jint fd, jbyteArray address,
                                                  jint port, jint scope) {
  address_call(env, mc_bind, "mc_bind", fd, address, port, scope);
}

JNIEXPORT void JNICALL Java_org_jalt_Native_connect(JNIEnv *env, jclass, jint fd,
                                                     jbyteArray address, jint port, jint scope) {
  address_call(env, mc_connect, "mc_connect", fd, address, port, scope);
}

JNIEXPORT void JNICALL Java_org_jalt_Native_join(JNIEnv *env, jclass, jint fd, jbyteArray address,
                                                  jint port, jint scope) {
  address_call(env, mc_join, "mc_join", fd, address, port, scope);
}

JNIEXPORT void JNICALL Java_org_jalt_Native_leave(JNIEnv *env, jclass, jint fd, jbyteArray address,
                                                   jint port, jint scope) {
  address_call(env, mc_leave, "mc_leave", fd, address, port, scope);
}

JNIEXPORT void JNICALL Java_org_jalt_Native_close(JNIEnv *env, jclass, jint fd) {
  if (mc_close(fd) == 1) return;
  // Shut down meanwhile (JALTSocket does so after its failures): open
  // sockets survive that and the next start-up makes them closable again,
  // so the socket is given back rather than left open for good.
  JALTDATA data{};
  if (JALT_GetLastError() == WSANOTINITIALISED && JALT_Startup(kStartupVersion, &data) == 0 &&
      mc_close(fd) == 1)
    return;
  throw_last(env, "mc_close");
}

JNIEXPORT void JNICALL Java_org_jalt_Native_send(JNIEnv *env, jclass, jint fd, jbyteArray data,
                                                  jint off, jint len) {
  // The bounds were checked on the Java side. The whole message is copied,
  // also one that the library will refuse as too large: what it may read is
  // its own business, not a guess of the binding's.
  auto copy = room(len);
  if (!copy) {
    throw_jalt(env, "mc_send", WSAENOBUFS);
    return;
  }
  if (len > 0) env->GetByteArrayRegion(data, off, len, reinterpret_cast<jbyte *>(copy.get()));
  if (env->ExceptionCheck()) return;
  send_bytes(env, fd, copy.get(), len);
}

JNIEXPORT void JNICALL Java_org_jalt_Native_sendDirect(JNIEnv *env, jclass, jint fd, jobject data,
                                                        jint pos, jint len) {
  uint8_t *base = direct_region(env, data, pos, len);
  if (!base) return;
  send_bytes(env, fd, base, len);
}

JNIEXPORT jint JNICALL Java_org_jalt_Native_receive(JNIEnv *env, jclass, jint fd, jbyteArray data,
                                                     jint off, jint len) {
  const jint n = len > kMaxMessage ? kMaxMessage : len;
  auto buf = room(n);
  if (!buf) {
    throw_jalt(env, "mc_recv", WSAENOBUFS);
    return -1;
  }
  int r = receive_bytes(env, fd, buf.get(), n);
  if (r > 0) env->SetByteArrayRegion(data, off, r, reinterpret_cast<const jbyte *>(buf.get()));
  return r;
}

JNIEXPORT jint JNICALL Java_org_jalt_Native_receiveDirect(JNIEnv *env, jclass, jint fd,
                                                           jobject data, jint pos, jint len) {
  uint8_t *base = direct_region(env, data, pos, len);
  if (!base) return -1;
  return receive_bytes(env, fd, base, len);
}

JNIEXPORT void JNICALL Java_org_jalt_Native_setOption(JNIEnv *env, jclass, jint fd, jint option,
                                                       jint value, jint size) {
  // The option's own width: the library refuses a length it does not take.
  uint8_t v8 = static_cast<uint8_t>(value);
  uint16_t v16 = static_cast<uint16_t>(value);
  int32_t v32 = value;
  const void *p = size == 1 ? static_cast<const void *>(&v8)
                  : size == 2 ? static_cast<const void *>(&v16)
                              : static_cast<const void *>(&v32);
  if (mc_setsockopt(fd, MC_LEVEL, option, p, size == 1 || size == 2 ? size : 4) == -1)
    throw_last(env, option_call(true));
}

JNIEXPORT jint JNICALL Java_org_jalt_Native_getOption(JNIEnv *env, jclass, jint fd, jint option,
                                                      jint size) {
  // Read into a zeroed 32-bit value: an option of fewer bytes fills its
  // first ones, which are the low ones on this (little-endian) host only,
  // so the value is taken by the reported length.
  uint8_t bytes[4] = {};
  int length = size == 1 || size == 2 ? size : 4;
  if (mc_getsockopt(fd, MC_LEVEL, option, bytes, &length) == -1) {
    throw_last(env, option_call(false));
    return 0;
  }
  if (length == 1) return bytes[0];
  if (length == 2) {
    uint16_t v;
    std::memcpy(&v, bytes, 2);
    return v;
  }
  int32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

JNIEXPORT void JNICALL Java_org_jalt_Native_setOptionBytes(JNIEnv *env, jclass, jint fd,
                                                            jint option, jbyteArray value) {
  const jsize n = env->GetArrayLength(value);
  auto copy = room(n);
  if (!copy) {
    throw_jalt(env, option_call(true), WSAENOBUFS);
    return;
  }
  if (n > 0) env->GetByteArrayRegion(value, 0, n, reinterpret_cast<jbyte *>(copy.get()));
  if (env->ExceptionCheck()) return;
  const int r = mc_setsockopt(fd, MC_LEVEL, option, copy.get(), n);
  // A key leaves no copy behind in this library's memory.
  volatile uint8_t *wipe = copy.get();
  for (jsize i = 0; i < n; ++i) wipe[i] = 0;
  if (r == -1) throw_last(env, option_call(true));
}

JNIEXPORT void JNICALL Java_org_jalt_Native_resetOption(JNIEnv *env, jclass, jint fd, jint option) {
  if (mc_setsockopt(fd, MC_LEVEL, option, nullptr, 0) == -1) throw_last(env, option_call(true));
}

JNIEXPORT jintArray JNICALL Java_org_jalt_Native_counters(JNIEnv *env, jclass, jint fd, jint option,
                                                          jint count) {
  constexpr jint kMost = 64;
  if (count <= 0 || count > kMost) {
    throw_java(env, "java/lang/IllegalArgumentException", "counter count");
    return nullptr;
  }
  uint32_t c[kMost] = {};
  int length = count * static_cast<int>(sizeof(uint32_t));
  if (mc_getsockopt(fd, MC_LEVEL, option, c, &length) == -1) {
    throw_last(env, option_call(false));
    return nullptr;
  }
  jint counters[kMost];
  std::memcpy(counters, c, sizeof counters);
  jintArray out = env->NewIntArray(count);
  if (out) env->SetIntArrayRegion(out, 0, count, counters);
  return out;
}

JNIEXPORT jbyteArray JNICALL Java_org_jalt_Native_lockedSender(JNIEnv *env, jclass, jint fd) {
  sockaddr_storage ss{};
  int length = sizeof ss;
  if (mc_getsockopt(fd, MC_LEVEL, MC_OPT_LOCKED_SENDER, &ss, &length) == -1) {
    throw_last(env, option_call(false));
    return nullptr;
  }
  uint8_t out[16 + 2 + 4];
  jsize n = 0;
  if (length >= static_cast<int>(sizeof(sockaddr_in6)) && ss.ss_family == AF_INET6) {
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
    std::memcpy(out, &a->sin6_addr, 16);
    std::memcpy(out + 16, &a->sin6_port, 2);
    const uint32_t scope = htonl(a->sin6_scope_id);
    std::memcpy(out + 18, &scope, 4);
    n = 22;
  } else if (length >= static_cast<int>(sizeof(sockaddr_in)) && ss.ss_family == AF_INET) {
    const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
    std::memcpy(out, &a->sin_addr, 4);
    std::memcpy(out + 4, &a->sin_port, 2);
    n = 6;
  }
  jbyteArray r = env->NewByteArray(n);
  if (r && n > 0) env->SetByteArrayRegion(r, 0, n, reinterpret_cast<const jbyte *>(out));
  return r;
}

JNIEXPORT jstring JNICALL Java_org_jalt_Native_errorSymbol(JNIEnv *env, jclass, jint number) {
  if (const Code *c = library_code(number)) return env->NewStringUTF(c->symbol);
  const char *name = strerrorname_np(number);
  if (name) return env->NewStringUTF(name);
  char unknown[32];
  std::snprintf(unknown, sizeof unknown, "E%d", static_cast<int>(number));
  return env->NewStringUTF(unknown);
}

JNIEXPORT jstring JNICALL Java_org_jalt_Native_errorText(JNIEnv *env, jclass, jint number) {
  if (const Code *c = library_code(number)) return env->NewStringUTF(c->text);
  const char *text = strerrordesc_np(number);
  return env->NewStringUTF(text ? text : "");
}

}  // extern "C"
