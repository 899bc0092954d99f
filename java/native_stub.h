/* The stub-based native-method interface, as jaltjava sees it.
 *
 * A virtual machine of this kind calls a native method through an entry point
 *
 *     jstub_slot *Java_<Class>_<Method>_stub(jstub_slot *stack, jstub_env *env);
 *
 * handing it its operand stack: slot 0 holds the handle of `this`, slots 1, 2,
 * ... the arguments in declaration order (an int or boolean as a 32-bit value
 * in the slot's `i`, an array or a string as its handle in the slot's `h`).
 * A method without a result returns `stack` unchanged; a method with an int
 * result stores it in slot 0 and returns `stack + 1`. The environment is not
 * used by jaltjava.
 *
 * Slots are pointer-sized, because a slot holds a handle; on a 32-bit build
 * they are the classic 32-bit slots.
 *
 * Handles: the first word of every handle points at the object's data: the
 * instance fields for an object, the elements for an array. A byte array's
 * element count lives in the handle's second word, a string's characters and
 * their count in its instance data.
 *
 * This header is the whole interface: jaltjava's stub entry points and the
 * tests (which play the virtual machine) both build on it. */
#ifndef JALTJAVA_NATIVE_STUB_H
#define JALTJAVA_NATIVE_STUB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One operand-stack slot, and one instance-field slot. */
typedef union jstub_slot {
  int32_t i;  /* int, boolean */
  void *h;    /* object, array or string handle; NULL for null */
  intptr_t w; /* the whole slot */
} jstub_slot;

/* The virtual machine's execution environment (opaque, unused). */
typedef struct jstub_env jstub_env;

/* byte[]: the first word points at the elements. */
typedef struct jstub_byte_array {
  int8_t *body;
  size_t length; /* number of elements */
} jstub_byte_array;

/* java.lang.String: the first word points at the instance data, which holds
 * the UTF-16 code units. */
typedef struct jstub_string_data {
  const uint16_t *chars;
  int32_t count;
} jstub_string_data;
typedef struct jstub_string {
  jstub_string_data *obj;
} jstub_string;

/* JALTSocket: the first word points at the instance fields, one slot each,
 * in declaration order. */
typedef struct jstub_jaltsocket_fields {
  jstub_slot hostName;     /* String: local host name for bind */
  jstub_slot localPort;    /* int: local port for bind */
  jstub_slot groupAddress; /* String: dotted-decimal group address */
  jstub_slot groupPort;    /* int: group port for connect */
  jstub_slot socketId;     /* int: the protocol socket descriptor */
} jstub_jaltsocket_fields;
typedef struct jstub_jaltsocket {
  jstub_jaltsocket_fields *obj;
} jstub_jaltsocket;

/* Size of the buffer a string is converted into before use. */
#define JSTUB_TEXT_SIZE 50

/* Narrows `count` UTF-16 code units into `buf` (of `size` bytes, at least 1):
 * Latin-1 characters as their byte, others as '?'. At most size - 1 bytes
 * are written and a zero always follows them. Returns buf. */
static inline char *jstub_narrow(const uint16_t *chars, size_t count, char *buf, size_t size) {
  size_t n = count < size - 1 ? count : size - 1;
  for (size_t i = 0; i < n; i++) buf[i] = chars[i] < 0x100 ? (char)chars[i] : '?';
  buf[n] = 0;
  return buf;
}

/* The conversion of a string into a zero-terminated 8-bit text of at most
 * size - 1 bytes (longer strings are cut). Returns buf, or NULL (buf
 * untouched) for a null string handle. */
static inline char *jstub_string_to_cstring(const jstub_string *s, char *buf, size_t size) {
  if (!s || !s->obj) return NULL;
  const jstub_string_data *d = s->obj;
  size_t count = d->count > 0 && d->chars ? (size_t)d->count : 0;
  return jstub_narrow(d->chars, count, buf, size);
}

static inline int32_t jstub_int(const jstub_slot *s) { return s->i; }
static inline void jstub_set_int(jstub_slot *s, int32_t v) {
  s->w = 0;
  s->i = v;
}

/* The object in slot 0, and handing an int result back. */
static inline jstub_jaltsocket_fields *jstub_this(const jstub_slot *stack) {
  const jstub_jaltsocket *self = (const jstub_jaltsocket *)stack[0].h;
  return self ? self->obj : NULL;
}
static inline jstub_slot *jstub_return_int(jstub_slot *stack, int32_t v) {
  jstub_set_int(&stack[0], v);
  return stack + 1;
}

#ifdef __cplusplus
}
#endif

#endif /* JALTJAVA_NATIVE_STUB_H */
