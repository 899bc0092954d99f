package org.jalt;

import java.nio.ByteBuffer;

/**
 * The native methods of the package: one call of the library each, over
 * libjaltjava. A failed call throws {@link JaltException} with the library's
 * error number; nothing is printed and the library is never shut down.
 *
 * <p>Addresses cross as their raw bytes (4 for IPv4, 16 for IPv6) and a
 * port. Socket descriptors are the library's; {@link JaltSocket} guards them
 * so that no call reaches a descriptor after it was closed.
 */
final class Native {
    static {
        System.loadLibrary("jaltjava");
    }

    private Native() {}

    /** Starts the library (again) and opens a socket of the type (5 or 6). */
    static native int open(int type) throws JaltException;

    static native void bind(int fd, byte[] address, int port) throws JaltException;

    static native void connect(int fd, byte[] address, int port) throws JaltException;

    static native void join(int fd, byte[] address, int port) throws JaltException;

    static native void leave(int fd, byte[] address, int port) throws JaltException;

    static native void close(int fd) throws JaltException;

    /** Sends bytes off to off + len - 1 of the array as one message. */
    static native void send(int fd, byte[] data, int off, int len) throws JaltException;

    /** Sends len bytes of a direct buffer, from position pos, as one message. */
    static native void sendDirect(int fd, ByteBuffer data, int pos, int len) throws JaltException;

    /** Receives at most len bytes into the array at off; the count (above 0). */
    static native int receive(int fd, byte[] data, int off, int len) throws JaltException;

    /** Receives at most len bytes into a direct buffer at pos; the count. */
    static native int receiveDirect(int fd, ByteBuffer data, int pos, int len) throws JaltException;

    /** Options of 16 bits (MTU, k, m): the value is checked to fit by the caller. */
    static native void setOption16(int fd, int option, int value) throws JaltException;

    static native int getOption16(int fd, int option) throws JaltException;

    /** Options of 32 bits (rate, TTL, buffer sizes). */
    static native void setOption32(int fd, int option, int value) throws JaltException;

    static native int getOption32(int fd, int option) throws JaltException;

    /** The 21 process-wide counters, as unsigned 32-bit values in ints. */
    static native int[] statistics(int fd) throws JaltException;

    static native void resetStatistics(int fd) throws JaltException;

    /** The symbol of an error number: "WSAEMSGSIZE", or the errno name ("EINVAL"). */
    static native String errorSymbol(int number);

    /** A short description of an error number. */
    static native String errorText(int number);
}
