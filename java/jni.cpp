// The JNI front end: the native methods of JALTSocket as a JDK of today
// calls them. Each reads the object's fields and its arguments through JNI,
// calls the shared logic and returns its result; byte arrays are copied in
// (send) or out (receive) around the library call, so no Java memory is held
// while the library blocks.
#include <jni.h>

#include <vector>

#include "binding.h"
#include "native_stub.h"

namespace {

using jaltjava::Option;

// Looks the field up in the object's runtime class on every call; nothing is cached, so there is
// no state to set up or to share between threads. The names and signatures passed in must match
// the Java declarations exactly.
jfieldID field(JNIEnv *env, jobject self, const char *name, const char *signature) {
  jclass cls = env->GetObjectClass(self);
  jfieldID id = env->GetFieldID(cls, name, signature);
  // Deleting a local reference is allowed while an exception is pending, so this runs whether or
  // not the lookup succeeded. The field ID does not depend on the reference.
  env->DeleteLocalRef(cls);
  return id;  // nullptr with NoSuchFieldError pending
}

// On false, *value is left unset and NoSuchFieldError is pending, so a caller has to return
// without further field access.
bool int_field(JNIEnv *env, jobject self, const char *name, int *value) {
  jfieldID id = field(env, self, name, "I");
  if (!id) return false;
  *value = env->GetIntField(self, id);
  return true;
}

// Converts the String field `name` into `buf`, as the stub interface does:
// at most kTextSize - 1 bytes and a terminating zero. nullptr for a null
// string (or when the field is missing).
const char *text_field(JNIEnv *env, jobject self, const char *name,
                       char (&buf)[jaltjava::kTextSize]) {
  jfieldID id = field(env, self, name, "Ljava/lang/String;");
  if (!id) return nullptr;
  auto s = static_cast<jstring>(env->GetObjectField(self, id));
  // Null here means a null string with no exception pending, while the return above leaves one
  // pending. Callers tell the two apart with ExceptionCheck.
  if (!s) return nullptr;
  jsize n = env->GetStringLength(s);
  // Each UTF-16 unit becomes one byte, so cutting the units also bounds the text: a string of 60
  // units is cut to 49, filling buf[0] to buf[48], with the zero in buf[49]. The cut also keeps
  // GetStringRegion within units.
  if (n > static_cast<jsize>(sizeof buf - 1)) n = sizeof buf - 1;
  jchar units[jaltjava::kTextSize];
  env->GetStringRegion(s, 0, n, units);
  env->DeleteLocalRef(s);
  // The cast below reads the jchar units as uint16_t, which needs both to have the same size.
  static_assert(sizeof(jchar) == sizeof(uint16_t));
  return jstub_narrow(reinterpret_cast<const uint16_t *>(units), static_cast<size_t>(n), buf,
                      sizeof buf);
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_JALTSocket_JALTSocketCreate(JNIEnv *env, jobject self, jint flag) {
  // The field is looked up before the socket is opened, so a missing field cannot leave an open
  // socket whose number has nowhere to go.
  jfieldID id = field(env, self, "socketId", "I");
  if (!id) return;
  int socket_id;
  // When create returns false, socket_id is not read and the field keeps its previous value.
  if (jaltjava::create(flag, &socket_id)) env->SetIntField(self, id, socket_id);
}

JNIEXPORT jint JNICALL Java_JALTSocket_JALTSocketBind(JNIEnv *env, jobject self) {
  char host[jaltjava::kTextSize];
  int s, port;
  // The || stops at the first missing field, so the second lookup never runs with an exception
  // pending.
  if (!int_field(env, self, "socketId", &s) || !int_field(env, self, "localPort", &port)) return -1;
  const char *name = text_field(env, self, "hostName", host);
  // A null name alone is no error here: a null hostName is passed on to bind as nullptr, and only
  // a failed lookup ends the call.
  if (env->ExceptionCheck()) return -1;
  return jaltjava::bind(s, name, port);
}

JNIEXPORT jint JNICALL Java_JALTSocket_JALTSocketConnect(JNIEnv *env, jobject self) {
  char group[jaltjava::kTextSize];
  int s, port;
  if (!int_field(env, self, "socketId", &s) || !int_field(env, self, "groupPort", &port)) return -1;
  const char *address = text_field(env, self, "groupAddress", group);
  if (env->ExceptionCheck()) return -1;
  return jaltjava::connect(s, address, port);
}

JNIEXPORT jint JNICALL Java_JALTSocket_JALTSocketJoin(JNIEnv *env, jobject self) {
  char group[jaltjava::kTextSize];
  int s;
  if (!int_field(env, self, "socketId", &s)) return -1;
  const char *address = text_field(env, self, "groupAddress", group);
  if (env->ExceptionCheck()) return -1;
  return jaltjava::join(s, address);
}

JNIEXPORT jint JNICALL Java_JALTSocket_JALTSocketLeave(JNIEnv *env, jobject self) {
  char group[jaltjava::kTextSize];
  int s;
  if (!int_field(env, self, "socketId", &s)) return -1;
  const char *address = text_field(env, self, "groupAddress", group);
  if (env->ExceptionCheck()) return -1;
  return jaltjava::leave(s, address);
}

JNIEXPORT void JNICALL Java_JALTSocket_JALTSocketSend(JNIEnv *env, jobject self, jbyteArray data,
                                                      jint length) {
  int s;
  if (!int_field(env, self, "socketId", &s) || !data) return;
  const jsize n = env->GetArrayLength(data);
  const int count = jaltjava::capped_length(length, static_cast<size_t>(n));
  // At least one element, so that data() is a real pointer even when nothing is to be sent.
  std::vector<jbyte> copy(count > 0 ? count : 1);
  if (count > 0) env->GetByteArrayRegion(data, 0, count, copy.data());
  // The size given is that of the copy, not of the Java array, which bounds the read to what was
  // copied. The caller's length goes along unchanged.
  jaltjava::send(s, copy.data(), static_cast<size_t>(count > 0 ? count : 0), length);
}

JNIEXPORT jint JNICALL Java_JALTSocket_JALTSocketReceive(JNIEnv *env, jobject self, jbyteArray data,
                                                         jint length) {
  int s;
  if (!int_field(env, self, "socketId", &s) || !data) return -1;
  const jsize n = env->GetArrayLength(data);
  const int count = jaltjava::capped_length(length, static_cast<size_t>(n));
  std::vector<jbyte> buf(count > 0 ? count : 1);
  int r = jaltjava::receive(s, buf.data(), static_cast<size_t>(count > 0 ? count : 0), length);
  // Only the r bytes received are written back; the rest of the array keeps its contents, and a
  // result of 0 or -1 leaves it untouched.
  if (r > 0) env->SetByteArrayRegion(data, 0, r, buf.data());
  return r;
}

JNIEXPORT void JNICALL Java_JALTSocket_JALTSocketClose(JNIEnv *env, jobject self) {
  int s;
  if (int_field(env, self, "socketId", &s)) jaltjava::close(s);
}

JNIEXPORT void JNICALL Java_JALTSocket_JALTSocketTerminate(JNIEnv *env, jobject self) {
  int s;
  // Takes no lock, so it can run while another thread is blocked in JALTSocketReceive, which works
  // on its own copy of the socket number and returns -1 without a Java exception.
  if (int_field(env, self, "socketId", &s)) jaltjava::terminate(s);
}

// Defines the setter and getter of one option. The two parameters are separate because the Java
// method name and the enumerator can differ in spelling, as with MTU and Mtu.
#define JALTJAVA_OPTION(name, option)                                                           \
  JNIEXPORT jint JNICALL Java_JALTSocket_JALTSocketSet##name(JNIEnv *env, jobject self,         \
                                                             jint value) {                      \
    int s;                                                                                      \
    if (!int_field(env, self, "socketId", &s)) return -1;                                       \
    return jaltjava::set_option(s, Option::option, value);                                      \
  }                                                                                             \
  JNIEXPORT jint JNICALL Java_JALTSocket_JALTSocketGet##name(JNIEnv *env, jobject self) {       \
    int s;                                                                                      \
    if (!int_field(env, self, "socketId", &s)) return -1;                                       \
    return jaltjava::get_option(s, Option::option);                                             \
  }
JALTJAVA_OPTION(Rate, Rate)
JALTJAVA_OPTION(Data, Data)
JALTJAVA_OPTION(Fec, Fec)
JALTJAVA_OPTION(MTU, Mtu)
JALTJAVA_OPTION(SendBuffer, SendBuffer)
JALTJAVA_OPTION(RecvBuffer, RecvBuffer)
#undef JALTJAVA_OPTION

JNIEXPORT jint JNICALL Java_JALTSocket_JALTSocketPrintStat(JNIEnv *env, jobject self) {
  int s;
  if (!int_field(env, self, "socketId", &s)) return -1;
  return jaltjava::print_stat(s);
}

}  // extern "C"
