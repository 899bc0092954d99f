package org.jalt;

import java.nio.ByteBuffer;

/**
 * The native methods of the package: one call of the library each, over
 * libjaltjava. A failed call throws {@link JaltException} with the error
 * number of that call; nothing is printed and the library is never shut
 * down.
 *
 * <p>Addresses cross as their raw bytes (4 for IPv4, 16 for IPv6), a port
 * and, for IPv6, a scope id. Socket descriptors are the library's;
 * {@link JaltSocket} guards them so that no call reaches a descriptor after
 * it was closed.
 */
final class Native {
    static {
        System.loadLibrary("jaltjava");
    }

    private Native() {}

    /** Starts the library (again) and opens a socket of the type (5 or 6). */
    static native int open(int type) throws JaltException;

    static native void bind(int fd, byte[] address, int port, int scope) throws JaltException;

    static native void connect(int fd, byte[] address, int port, int scope) throws JaltException;

    static native void join(int fd, byte[] address, int port, int scope) throws JaltException;

    static native void leave(int fd, byte[] address, int port, int scope) throws JaltException;

    static native void close(int fd) throws JaltException;

    /** Sends bytes off to off + len - 1 of the array as one message. */
    static native void send(int fd, byte[] data, int off, int len) throws JaltException;

    /** Sends len bytes of a direct buffer, from position pos, as one message. */
    static native void sendDirect(int fd, ByteBuffer data, int pos, int len) throws JaltException;

    /**
     * Receives at most len bytes into the array at off; the count (above 0),
     * or 0 when the socket's receive time-out passed (nothing is consumed).
     */
    static native int receive(int fd, byte[] data, int off, int len) throws JaltException;

    /** Receives at most len bytes into a direct buffer at pos; the count, 0 as above. */
    static native int receiveDirect(int fd, ByteBuffer data, int pos, int len) throws JaltException;

    /**
     * Sets an integer option of {@code size} bytes (1, 2 or 4; the caller has
     * checked that the value fits).
     */
    static native void setOption(int fd, int option, int value, int size) throws JaltException;

    /** Reads an integer option of at most {@code size} bytes (1, 2 or 4), zero-extended. */
    static native int getOption(int fd, int option, int size) throws JaltException;

    /** Sets an option from the bytes of the array (the group key). */
    static native void setOptionBytes(int fd, int option, byte[] value) throws JaltException;

    /** Resets a counter option (statistics): a set of length 0. */
    static native void resetOption(int fd, int option) throws JaltException;

    /** A block of {@code count} unsigned 32-bit counters read as one option, in ints. */
    static native int[] counters(int fd, int option, int count) throws JaltException;

    /**
     * The locked sender: its address bytes (4 or 16), then its port (2 bytes,
     * big-endian) and, for IPv6, its scope id (4 bytes, big-endian); an
     * empty array when no sender is locked.
     */
    static native byte[] lockedSender(int fd) throws JaltException;

    /** The symbol of an error number: "WSAEMSGSIZE", or the errno name ("EINVAL"). */
    static native String errorSymbol(int number);

    /** A short description of an error number. */
    static native String errorText(int number);
}
