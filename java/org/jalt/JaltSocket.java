package org.jalt;

import java.lang.ref.Cleaner;
import java.net.Inet6Address;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.UnknownHostException;
import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.time.Duration;
import java.util.Arrays;
import java.util.Objects;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.ReentrantLock;

/**
 * A jalt protocol socket: one-to-many delivery of whole messages over IP
 * multicast (IPv4 or IPv6), as a sender or as a receiver.
 *
 * <pre>{@code
 * InetAddress group = InetAddress.getByName("239.1.2.3");
 * InetSocketAddress lo = new InetSocketAddress("127.0.0.1", 0);
 * try (JaltSocket rx = JaltSocket.receiver(JaltSocket.Type.LR, group, 5000);
 *      JaltSocket tx = JaltSocket.sender(JaltSocket.Type.LR, lo, new InetSocketAddress(group, 5000))) {
 *     tx.send("hello, group".getBytes(StandardCharsets.UTF_8));
 *     byte[] in = new byte[65535];
 *     int n = rx.receive(in, 0, in.length, Duration.ofSeconds(5)); // 0: nothing within 5 s
 * }
 * }</pre>
 *
 * <p>A sender is made by {@link #sender}, a receiver by {@link #receiver};
 * each opens, addresses and readies the socket in one call, and closes it
 * again if a step fails. The two types are those of the library:
 * {@link Type#LR} ("JALT_LR") sends each message as a block of k data and m
 * redundancy packets and delivers it whole, or not at all when more than m
 * of its packets are lost; {@link Type#UR} ("JALT_UR") delivers what arrived
 * and skips what was lost. A receiver takes the packets of the first sender
 * it hears (see {@link #lockedSender()} and {@link #setSenderTimeout}).
 * Sender and receiver must agree on the type, on k and m, and on the
 * {@link #setSecurity secure mode}. An IPv6 socket is made by giving IPv6
 * addresses (a link-local one with its scope); IPv6 multicast does not loop
 * back over the loopback interface.
 *
 * <p><b>Failures.</b> Every failure of the library is thrown as a
 * {@link JaltException} with the error number of that very call (another
 * thread's failure at the same moment cannot stand in for it) and its symbol
 * ("WSAEMSGSIZE" for a message too large, the errno name for a refusal of
 * the operating system). A call on a closed socket throws
 * {@link JaltClosedException}, a cancelled receive
 * {@link JaltCancelledException}; both are {@code JaltException}s, so one
 * catch takes every failure and a catch of the subclass tells them apart.
 * Nothing is printed, and a failed call leaves the socket, and every other
 * socket of the process, as they were: the library is never shut down by
 * this class. Wrong arguments throw the usual unchecked exceptions:
 * {@link IllegalArgumentException} (a port of 0 where a group's port is
 * needed, a key of the wrong length, a negative time-out),
 * {@link NullPointerException}, {@link IndexOutOfBoundsException}.
 *
 * <p><b>Threads.</b> A socket may be shared by threads:
 * <ul>
 * <li>one send and one receive may run at the same time in different
 *     threads; further sends wait for the send in progress, further receives
 *     for the receive in progress (a receive with a time-out counts that wait
 *     against its time-out);
 * <li>the option setters and getters and {@link #statistics()} may be called
 *     from any thread at any time, also while a send or receive runs; each is
 *     one call of the library, except {@link #setBlock}, which sets k and m
 *     in two (one after the other against other calls of {@code setBlock};
 *     a message sent in between uses the pair in between, a valid one);
 * <li>{@link #cancel()} may be called from any thread at any time: it ends
 *     the receives in progress, and leaves the socket open;
 * <li>{@link #close()} may be called from any thread at any time. It wakes a
 *     receive blocked in another thread, which throws
 *     {@link JaltClosedException}; a send in progress is finished first (a
 *     paced send takes the time its rate asks for). Once close returns no
 *     call uses the socket any more; later calls throw
 *     {@code JaltClosedException}, and a second close does nothing.
 * </ul>
 * There is no race in ending a receive from another thread: the socket's
 * descriptor is never given back to the system while a call uses it.
 *
 * <p><b>Time-outs, interrupts and cancel.</b> A receive with a time-out
 * (given to the call, or the socket's {@link #setReceiveTimeout receive
 * time-out}) returns 0 (never a message length) when no message was
 * delivered in time. A time-out consumes nothing: the next receive gets the
 * next message whole. {@link Thread#interrupt()} ends a blocked receive, as
 * it ends a blocking operation of a NIO channel: a receive with a time-out
 * returns 0, one without throws {@link JaltCancelledException}; the
 * interrupt status stays set. Unlike a NIO channel, the socket is not
 * closed by the interrupt, as nothing was consumed; close it if that is
 * what the interrupt means. {@link #cancel()} ends the receives in progress
 * with {@code JaltCancelledException}. Interrupts and cancels are seen
 * within {@value #WAKE_MILLIS} ms: a waiting receive looks for them that
 * often.
 *
 * <p><b>Unclosed sockets.</b> A socket that becomes unreachable without
 * being closed is closed when the garbage collector finds it (through a
 * {@link Cleaner}), so its descriptors are given back; close sockets
 * explicitly all the same, as the collector runs when it likes.
 *
 * <p><b>The library.</b> Each factory call starts the library (a repeated
 * start is harmless); this class never shuts it down. Its statistics are
 * process-wide and set to zero whenever a socket is opened. The legacy class
 * {@code JALTSocket} shuts the library down after some failures; calls of
 * this class then fail with {@code WSANOTINITIALISED} (10093) until the next
 * factory call starts it again.
 */
public final class JaltSocket implements AutoCloseable {

    /** The socket types of the library. */
    public enum Type {
        /** "JALT_UR": plain sequenced packets; losses are skipped. */
        UR(5, "JALT_UR"),
        /** "JALT_LR": blocks of k data and m redundancy packets; messages arrive whole. */
        LR(6, "JALT_LR");

        private final int number;
        private final String label;

        Type(int number, String label) {
            this.number = number;
            this.label = label;
        }

        /**
         * The library's number of the type.
         *
         * @return 5 or 6
         */
        public int number() {
            return number;
        }

        /**
         * The type's name in the library.
         *
         * @return "JALT_UR" or "JALT_LR"
         */
        @Override
        public String toString() {
            return label;
        }
    }

    /** The modes of the secure mode (AES-256-GCM under the group's key). */
    public enum Security {
        /** Off, the default: every byte on the wire is as without the secure mode. */
        OFF,
        /** Every packet carries a tag that proves a holder of the group key sent it. */
        AUTHENTICATE,
        /** As {@link #AUTHENTICATE}, and the payload is encrypted too. */
        ENCRYPT
    }

    /** The largest message the library sends (its 16-bit message length). */
    public static final int MAX_MESSAGE_SIZE = 65535;
    /** The largest payload of one packet: a 4096-byte datagram less the 20-byte header. */
    public static final int MAX_PACKET_PAYLOAD = 4076;
    /** The length of a group key of the secure mode, in bytes. */
    public static final int GROUP_KEY_SIZE = 32;
    /** The longest a waiting receive goes without looking for an interrupt or a cancel, in ms. */
    public static final int WAKE_MILLIS = 50;


    // The address close() leaves: a unicast address drops no membership, and
    // the library takes it from a sender as from a receiver.
    private static final byte[] PLACEHOLDER = {127, 0, 0, 1};
    private static final byte[] PLACEHOLDER6 = new byte[16];

    static {
        PLACEHOLDER6[15] = 1; // ::1
    }

    private static final Cleaner CLEANER = Cleaner.create();

    private final int fd;
    private final Type type;
    private final boolean sender;
    private final boolean ipv6;

    // Closes the descriptor once: from close(), or from the Cleaner when the
    // socket was never closed. It holds no reference to the socket.
    private static final class Descriptor implements Runnable {
        private final int fd;
        private final AtomicBoolean closed = new AtomicBoolean();

        Descriptor(int fd) {
            this.fd = fd;
        }

        JaltException closeOnce() {
            if (!closed.compareAndSet(false, true)) return null;
            try {
                Native.close(fd);
                return null;
            } catch (JaltException e) {
                return e;
            }
        }

        @Override
        public void run() {
            closeOnce();
        }
    }

    private final Descriptor descriptor;
    private final Cleaner.Cleanable cleanable;

    private final Object state = new Object();
    private int users;       // guarded by state: calls between enter() and exit()
    private boolean closing; // guarded by state: close() has begun; no call enters any more
    private boolean closed;  // guarded by state: the descriptor is closed
    private long cancels;    // guarded by state: calls of cancel() so far

    private final ReentrantLock receiveLock = new ReentrantLock();
    private int librarySlice;                 // guarded by receiveLock: the library's receive time-out, ms
    private volatile long receiveTimeoutNanos; // the socket's receive time-out; 0: none
    private volatile int rate;                 // the rate last set, bytes per second; 0: unpaced

    private final Object geometry = new Object(); // serialises setBlock

    private JaltSocket(int fd, Type type, boolean sender, boolean ipv6) {
        this.fd = fd;
        this.type = type;
        this.sender = sender;
        this.ipv6 = ipv6;
        this.descriptor = new Descriptor(fd);
        this.cleanable = CLEANER.register(this, descriptor);
    }

    // ---- factories -------------------------------------------------------

    /**
     * A sender to {@code destination} (a multicast group, or a host) through
     * the system's default interface for it.
     *
     * @param type the socket type
     * @param destination the group (or host) and its port, not 0
     * @return the sender, ready to send
     * @throws JaltException when the library refuses a step
     * @throws IllegalArgumentException for an unresolved address or a port of 0
     */
    public static JaltSocket sender(Type type, InetSocketAddress destination) throws JaltException {
        return sender(type, null, destination);
    }

    /**
     * A sender bound to the interface address and port {@code local} (null:
     * unbound; port 0: any), sending to {@code destination}; multicast leaves
     * through the bound interface. An address that no interface of the host
     * has is refused here (the system's {@code EADDRNOTAVAIL}), not at the
     * first send.
     *
     * @param type the socket type
     * @param local the interface address and port to bind to, or null
     * @param destination the group (or host) and its port, not 0; of the
     *     same family as {@code local}
     * @return the sender, ready to send
     * @throws JaltException when the library refuses a step
     * @throws IllegalArgumentException for an unresolved address or a destination port of 0
     */
    public static JaltSocket sender(Type type, InetSocketAddress local, InetSocketAddress destination)
            throws JaltException {
        Objects.requireNonNull(type, "type");
        InetAddress to = address(destination, "destination");
        if (destination.getPort() == 0) throw new IllegalArgumentException("destination port 0");
        InetAddress from = local == null ? null : address(local, "local");
        int fd = Native.open(type.number);
        try {
            if (from != null) Native.bind(fd, from.getAddress(), local.getPort(), scope(from));
            Native.connect(fd, to.getAddress(), destination.getPort(), scope(to));
        } catch (JaltException e) {
            closeAfterFailure(fd, e);
            throw e;
        }
        return new JaltSocket(fd, type, true, to instanceof Inet6Address);
    }

    /**
     * A receiver of {@code group}, bound to the group address itself and
     * {@code port}: the usual set-up for a receiver. An IPv6 group joins on
     * the interface of its scope, or on the default one.
     *
     * @param type the socket type
     * @param group the multicast group
     * @param port the group's port, 1 to 65535
     * @return the receiver, ready to receive
     * @throws JaltException when the library refuses a step
     * @throws IllegalArgumentException for a port outside 1 to 65535
     */
    public static JaltSocket receiver(Type type, InetAddress group, int port) throws JaltException {
        Objects.requireNonNull(group, "group");
        if (port <= 0 || port > 0xFFFF) throw new IllegalArgumentException("port " + port + " of a receiver");
        return receiver(type, new InetSocketAddress(group, port), group);
    }

    /**
     * A receiver of {@code group}, bound to {@code local}: an interface
     * address (where the membership is added) or the group address, and the
     * group's port.
     *
     * @param type the socket type
     * @param local the interface or group address, and the group's port (not 0)
     * @param group the multicast group, of the same family as {@code local}
     * @return the receiver, ready to receive
     * @throws JaltException when the library refuses a step
     * @throws IllegalArgumentException for an unresolved address or a port of 0
     */
    public static JaltSocket receiver(Type type, InetSocketAddress local, InetAddress group)
            throws JaltException {
        Objects.requireNonNull(type, "type");
        Objects.requireNonNull(group, "group");
        InetAddress from = address(local, "local");
        if (local.getPort() == 0) throw new IllegalArgumentException("port 0 of a receiver");
        int fd = Native.open(type.number);
        try {
            Native.bind(fd, from.getAddress(), local.getPort(), scope(from));
            Native.join(fd, group.getAddress(), 0, scope(group));
        } catch (JaltException e) {
            closeAfterFailure(fd, e);
            throw e;
        }
        return new JaltSocket(fd, type, false, from instanceof Inet6Address);
    }

    private static InetAddress address(InetSocketAddress a, String what) {
        Objects.requireNonNull(a, what);
        if (a.isUnresolved()) throw new IllegalArgumentException(what + " address is unresolved: " + a);
        return a.getAddress();
    }

    private static int scope(InetAddress a) {
        return a instanceof Inet6Address a6 ? a6.getScopeId() : 0;
    }

    private static void closeAfterFailure(int fd, JaltException failure) {
        try {
            Native.close(fd);
        } catch (JaltException e) {
            failure.addSuppressed(e);
        }
    }

    // ---- sending -----------------------------------------------------------

    /**
     * Sends the whole array as one message.
     *
     * @param data the message
     * @throws JaltException when the library refuses the message
     */
    public void send(byte[] data) throws JaltException {
        send(data, 0, data.length);
    }

    /**
     * Sends {@code len} bytes of {@code data} from {@code off} as one message,
     * in full, paced by the rate, before it returns. At most
     * {@link #maxMessageSize()} bytes: more fail with {@code WSAEMSGSIZE}.
     *
     * @param data the array holding the message
     * @param off where the message starts
     * @param len its length in bytes
     * @throws JaltException when the library refuses the message
     */
    public void send(byte[] data, int off, int len) throws JaltException {
        Objects.checkFromIndexSize(off, len, data.length);
        enter("mc_send");
        try {
            Native.send(fd, data, off, len);
        } catch (JaltException e) {
            throw closedOr(e);
        } finally {
            exit();
        }
    }

    /**
     * Sends the remaining bytes of {@code data} as one message; on success its
     * position moves to its limit, on failure it stays.
     *
     * @param data the message, from its position to its limit
     * @throws JaltException when the library refuses the message
     */
    public void send(ByteBuffer data) throws JaltException {
        final int pos = data.position();
        final int len = data.remaining();
        enter("mc_send");
        try {
            if (data.isDirect()) {
                Native.sendDirect(fd, data, pos, len);
            } else if (data.hasArray()) {
                Native.send(fd, data.array(), data.arrayOffset() + pos, len);
            } else {
                byte[] copy = new byte[len];
                data.duplicate().get(copy);
                Native.send(fd, copy, 0, len);
            }
        } catch (JaltException e) {
            throw closedOr(e);
        } finally {
            exit();
        }
        data.position(pos + len);
    }

    // ---- receiving -----------------------------------------------------------

    /**
     * {@link #receive(byte[], int, int)} into the whole array.
     *
     * @param buf where the message goes
     * @return the number of bytes delivered; 0 only when the socket's receive time-out passed
     * @throws JaltException when the library fails, the socket is closed or the receive cancelled
     */
    public int receive(byte[] buf) throws JaltException {
        return receive(buf, 0, buf.length);
    }

    /**
     * Blocks until a message (JALT_LR) or what arrived of the oldest message
     * (JALT_UR) is delivered, and copies at most {@code len} bytes of it into
     * {@code buf} from {@code off}; the rest of a longer message is lost.
     * With a {@link #setReceiveTimeout receive time-out} set on the socket it
     * waits at most that long. A {@code len} of 0 fails with
     * {@code WSAEINVAL}.
     *
     * @param buf the array the message goes to
     * @param off where in the array
     * @param len the room there
     * @return the number of bytes delivered, above 0; 0 only when the socket's receive time-out passed
     * @throws JaltCancelledException when {@link #cancel()} or an interrupt
     *     ended the receive (with no receive time-out set)
     * @throws JaltClosedException when the socket is or was closed meanwhile
     * @throws JaltException when the library fails otherwise
     */
    public int receive(byte[] buf, int off, int len) throws JaltException {
        Objects.checkFromIndexSize(off, len, buf.length);
        return receiveWithin(() -> Native.receive(fd, buf, off, len), receiveTimeoutNanos, false);
    }

    /**
     * {@link #receive(byte[], int, int, Duration)} into the whole array.
     *
     * @param buf where the message goes
     * @param timeout how long to wait at most
     * @return the number of bytes delivered, or 0 when none was in time
     * @throws JaltException when the library fails, the socket is closed or the receive cancelled
     */
    public int receive(byte[] buf, Duration timeout) throws JaltException {
        return receive(buf, 0, buf.length, timeout);
    }

    /**
     * As {@link #receive(byte[], int, int)}, but gives up after
     * {@code timeout} (zero or negative: a look at what is there) and then
     * returns 0, having consumed nothing. An interrupt ends it early the same
     * way and stays set.
     *
     * @param buf the array the message goes to
     * @param off where in the array
     * @param len the room there
     * @param timeout how long to wait at most
     * @return the number of bytes delivered, or 0 when none was in time
     * @throws JaltCancelledException when {@link #cancel()} ended the receive
     * @throws JaltClosedException when the socket is or was closed meanwhile
     * @throws JaltException when the library fails otherwise
     */
    public int receive(byte[] buf, int off, int len, Duration timeout) throws JaltException {
        Objects.checkFromIndexSize(off, len, buf.length);
        return receiveWithin(() -> Native.receive(fd, buf, off, len), nanos(timeout), true);
    }

    /**
     * Receives into the remaining room of {@code dst} (as
     * {@link #receive(byte[], int, int)}); its position moves past the bytes
     * delivered.
     *
     * @param dst where the message goes, from its position to its limit
     * @return the number of bytes delivered; 0 only when the socket's receive time-out passed
     * @throws JaltException when the library fails, the socket is closed or the receive cancelled
     */
    public int receive(ByteBuffer dst) throws JaltException {
        return receiveInto(dst, receiveTimeoutNanos, false);
    }

    /**
     * As {@link #receive(ByteBuffer)}, but gives up after {@code timeout} and
     * then returns 0 with the position unchanged.
     *
     * @param dst where the message goes, from its position to its limit
     * @param timeout how long to wait at most
     * @return the number of bytes delivered, or 0 when none was in time
     * @throws JaltException when the library fails, the socket is closed or the receive cancelled
     */
    public int receive(ByteBuffer dst, Duration timeout) throws JaltException {
        return receiveInto(dst, nanos(timeout), true);
    }

    private int receiveInto(ByteBuffer dst, long timeoutNanos, boolean timed) throws JaltException {
        if (dst.isReadOnly()) throw new ReadOnlyBufferException();
        final int pos = dst.position();
        final int len = dst.remaining();
        int n = receiveWithin(() -> dst.isDirect()
                ? Native.receiveDirect(fd, dst, pos, len)
                : Native.receive(fd, dst.array(), dst.arrayOffset() + pos, len), timeoutNanos, timed);
        dst.position(pos + n);
        return n;
    }

    /**
     * Ends the receives in progress on this socket, in any thread: each
     * throws {@link JaltCancelledException}, having consumed nothing. The
     * socket stays open; a receive that starts after this call is not
     * affected. Does nothing on a closed socket.
     */
    public void cancel() {
        synchronized (state) {
            cancels++;
        }
    }

    private interface LibraryReceive {
        int call() throws JaltException;
    }

    private static long nanos(Duration d) {
        Objects.requireNonNull(d, "timeout");
        try {
            return Math.max(0, d.toNanos());
        } catch (ArithmeticException e) {
            return d.isNegative() ? 0 : Long.MAX_VALUE;
        }
    }

    // One receive: library receives with a time-out of at most WAKE_MILLIS
    // each, until one delivers, the time-out passes, or an interrupt or a
    // cancel comes. A library receive that times out consumes nothing, so
    // the slices lose nothing. timed: a receive with a time-out (timeoutNanos;
    // 0 for an untimed receive means none), which returns 0 on an interrupt.
    private int receiveWithin(LibraryReceive receive, long timeoutNanos, boolean timed) throws JaltException {
        final boolean limited = timed || timeoutNanos > 0;
        final long start = System.nanoTime();
        try {
            if (limited) {
                if (!receiveLock.tryLock(timeoutNanos, TimeUnit.NANOSECONDS)) return 0;
            } else {
                receiveLock.lockInterruptibly();
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            if (limited) return 0;
            throw new JaltCancelledException("mc_recv", true);
        }
        try {
            final long cancelsAtStart;
            synchronized (state) {
                if (closing) throw new JaltClosedException("mc_recv");
                cancelsAtStart = cancels;
                users++;
            }
            try {
                for (boolean first = true;; first = false) {
                    if (Thread.currentThread().isInterrupted()) {
                        if (limited) return 0;
                        throw new JaltCancelledException("mc_recv", true);
                    }
                    synchronized (state) {
                        if (cancels != cancelsAtStart) throw new JaltCancelledException("mc_recv", false);
                    }
                    long slice = WAKE_MILLIS;
                    if (limited) {
                        long left = timeoutNanos - (System.nanoTime() - start);
                        if (left <= 0 && !first) return 0;
                        // Rounded up: a wait of a fraction of a millisecond still looks once.
                        if (left < WAKE_MILLIS * 1_000_000L) slice = Math.max(1, (left + 999_999) / 1_000_000);
                    }
                    setLibrarySlice((int) slice);
                    int n = receive.call();
                    if (n > 0) return n;
                }
            } catch (JaltException e) {
                // However the library words the wake-up of a receive by
                // close(), the receive failed because the socket closed.
                synchronized (state) {
                    if (closing && !(e instanceof JaltClosedException)) {
                        JaltClosedException c = new JaltClosedException(e.operation());
                        c.initCause(e);
                        throw c;
                    }
                }
                throw e;
            } finally {
                exit();
            }
        } finally {
            receiveLock.unlock();
        }
    }

    // The caller holds receiveLock and counts as a user.
    private void setLibrarySlice(int ms) throws JaltException {
        if (librarySlice == ms) return;
        try {
            Native.setOption(fd, JaltOption.RECV_TIMEOUT.number(), ms, JaltOption.RECV_TIMEOUT.size());
        } catch (JaltException e) {
            throw renamed(e, "mc_setsockopt(" + JaltOption.RECV_TIMEOUT.macro() + ")");
        }
        librarySlice = ms;
    }

    /**
     * Sets the socket's receive time-out: how long a receive without a
     * time-out of its own ({@link #receive(byte[], int, int)},
     * {@link #receive(ByteBuffer)}) waits before it returns 0. Zero, the
     * default, waits for ever.
     *
     * @param timeout the time-out; {@link Duration#ZERO} for none
     * @return this socket
     * @throws IllegalArgumentException for a negative time-out
     */
    public JaltSocket setReceiveTimeout(Duration timeout) {
        if (timeout.isNegative()) throw new IllegalArgumentException("negative time-out " + timeout);
        receiveTimeoutNanos = nanos(timeout);
        return this;
    }

    /**
     * The socket's receive time-out.
     *
     * @return the time-out; {@link Duration#ZERO} for none
     */
    public Duration receiveTimeout() {
        return Duration.ofNanos(receiveTimeoutNanos);
    }

    // ---- options ----------------------------------------------------------

    /**
     * Sets the packet size limit, in bytes (at most 4096; the header takes 20).
     *
     * @param bytes the limit
     * @return this socket
     * @throws JaltException {@code WSAEFAULT} for a value the library refuses
     */
    public JaltSocket setMtu(int bytes) throws JaltException {
        setInt(JaltOption.MTU, bytes);
        return this;
    }

    /**
     * The packet size limit.
     *
     * @return the limit in bytes
     * @throws JaltException when the library fails
     */
    public int mtu() throws JaltException {
        return getInt(JaltOption.MTU);
    }

    /**
     * Sets the sending rate in bytes per second of messages (JALT_LR adds the
     * redundancy packets' share on top). Until a rate is set a socket sends
     * unpaced. A rate of 0 or below (or one too small to send a byte per
     * refill) is refused, as the library refuses it.
     *
     * @param bytesPerSecond the rate
     * @return this socket
     * @throws JaltException {@code WSAEFAULT} for a rate the library refuses
     */
    public JaltSocket setRate(int bytesPerSecond) throws JaltException {
        // The library's JALT_LR scaling wraps a negative rate into a large
        // one: refused here for both types, with the number the library
        // gives a JALT_UR socket.
        if (bytesPerSecond <= 0)
            throw new JaltException("mc_setsockopt(" + JaltOption.RATE.macro() + ")", JaltException.WSAEFAULT,
                    "rate " + bytesPerSecond + " is not above 0");
        setInt(JaltOption.RATE, bytesPerSecond);
        rate = bytesPerSecond;
        return this;
    }

    /**
     * The rate last set by {@link #setRate}, in bytes per second.
     *
     * @return the rate, or 0 while the socket sends unpaced
     */
    public int rate() {
        return rate;
    }

    /**
     * The rate as the library stores it: the bytes of credit each refill adds,
     * half of those allowed per 10 ms (3,000,000 or more: unpaced).
     *
     * @return the stored refill amount
     * @throws JaltException when the library fails
     */
    public int storedRate() throws JaltException {
        return getInt(JaltOption.RATE);
    }

    /**
     * Sets the block geometry of JALT_LR: {@code dataPackets} (k) and
     * {@code redundancyPackets} (m) per block, with k + m at most 255. Both
     * are set, or, when one is refused, neither.
     *
     * @param dataPackets k
     * @param redundancyPackets m
     * @return this socket
     * @throws JaltException {@code WSAEFAULT} for a geometry the library refuses
     */
    public JaltSocket setBlock(int dataPackets, int redundancyPackets) throws JaltException {
        check16(JaltOption.DATA_SIZE, dataPackets);
        check16(JaltOption.FEC_SIZE, redundancyPackets);
        synchronized (geometry) {
            int m0 = redundancyPackets();
            // The library checks each value against the other's current one,
            // so the one that shrinks goes first.
            if (redundancyPackets <= m0) {
                setInt(JaltOption.FEC_SIZE, redundancyPackets);
                try {
                    setInt(JaltOption.DATA_SIZE, dataPackets);
                } catch (JaltException e) {
                    restore(JaltOption.FEC_SIZE, m0, e);
                    throw e;
                }
            } else {
                int k0 = dataPackets();
                setInt(JaltOption.DATA_SIZE, dataPackets);
                try {
                    setInt(JaltOption.FEC_SIZE, redundancyPackets);
                } catch (JaltException e) {
                    restore(JaltOption.DATA_SIZE, k0, e);
                    throw e;
                }
            }
        }
        return this;
    }

    private void restore(JaltOption option, int value, JaltException failure) {
        try {
            setInt(option, value);
        } catch (JaltException e) {
            failure.addSuppressed(e);
        }
    }

    /**
     * k: data packets per block (JALT_LR).
     *
     * @return k
     * @throws JaltException when the library fails
     */
    public int dataPackets() throws JaltException {
        return getInt(JaltOption.DATA_SIZE);
    }

    /**
     * m: redundancy packets per block (JALT_LR).
     *
     * @return m
     * @throws JaltException when the library fails
     */
    public int redundancyPackets() throws JaltException {
        return getInt(JaltOption.FEC_SIZE);
    }

    /**
     * Sets the multicast time-to-live (IPv6: hop limit) of sent datagrams
     * (0 to 255; 1 stays on the local network).
     *
     * @param hops the time-to-live
     * @return this socket
     * @throws JaltException when the system refuses the value ({@code EINVAL})
     */
    public JaltSocket setTtl(int hops) throws JaltException {
        setInt(JaltOption.MULTICAST_TTL, hops);
        return this;
    }

    /**
     * The multicast time-to-live (IPv6: hop limit).
     *
     * @return the time-to-live
     * @throws JaltException when the library fails
     */
    public int ttl() throws JaltException {
        return getInt(JaltOption.MULTICAST_TTL);
    }

    /**
     * Asks for a receive buffer of the underlying UDP socket (the kernel may
     * grant less, or double it).
     *
     * @param bytes the size asked for
     * @return this socket
     * @throws JaltException when the system refuses the value
     */
    public JaltSocket setReceiveBufferSize(int bytes) throws JaltException {
        setInt(JaltOption.RCVBUF, bytes);
        return this;
    }

    /**
     * The receive buffer of the underlying UDP socket, as the kernel reports it.
     *
     * @return the size in bytes
     * @throws JaltException when the library fails
     */
    public int receiveBufferSize() throws JaltException {
        return getInt(JaltOption.RCVBUF);
    }

    /**
     * Asks for a send buffer of the underlying UDP socket.
     *
     * @param bytes the size asked for
     * @return this socket
     * @throws JaltException when the system refuses the value
     */
    public JaltSocket setSendBufferSize(int bytes) throws JaltException {
        setInt(JaltOption.SNDBUF, bytes);
        return this;
    }

    /**
     * The send buffer of the underlying UDP socket, as the kernel reports it.
     *
     * @return the size in bytes
     * @throws JaltException when the library fails
     */
    public int sendBufferSize() throws JaltException {
        return getInt(JaltOption.SNDBUF);
    }

    /**
     * Sets the sender time-out of a receiver: after this long without a
     * packet of its locked sender it gives up what it holds of an
     * undelivered message (counted as lost) and locks onto the next sender
     * heard, such as a standby sending the same feed to the group. Zero, the
     * default, keeps the first sender for good. Whole milliseconds (a
     * fraction is rounded up), at most 2^32 - 1.
     *
     * @param timeout the time-out; {@link Duration#ZERO} for none
     * @return this socket
     * @throws IllegalArgumentException for a negative or too long time-out
     * @throws JaltException when the library fails
     */
    public JaltSocket setSenderTimeout(Duration timeout) throws JaltException {
        if (timeout.isNegative()) throw new IllegalArgumentException("negative time-out " + timeout);
        long ms = nanos(timeout) / 1_000_000 + (nanos(timeout) % 1_000_000 == 0 ? 0 : 1);
        if (timeout.compareTo(Duration.ofMillis(0xFFFF_FFFFL)) > 0)
            throw new IllegalArgumentException("time-out above 2^32 - 1 ms: " + timeout);
        setInt(JaltOption.SENDER_TIMEOUT, (int) ms);
        return this;
    }

    /**
     * The sender time-out of a receiver.
     *
     * @return the time-out; {@link Duration#ZERO} for none
     * @throws JaltException when the library fails
     */
    public Duration senderTimeout() throws JaltException {
        return Duration.ofMillis(Integer.toUnsignedLong(getInt(JaltOption.SENDER_TIMEOUT)));
    }

    /**
     * The sender this receiver is locked onto: the first whose packet
     * reached it (or, after a sender time-out, the next).
     *
     * @return its address and port, or empty while none is locked
     * @throws JaltException when the library fails
     */
    public Optional<InetSocketAddress> lockedSender() throws JaltException {
        byte[] b;
        enter("mc_getsockopt(MC_OPT_LOCKED_SENDER)");
        try {
            b = Native.lockedSender(fd);
        } catch (JaltException e) {
            throw closedOr(renamed(e, "mc_getsockopt(MC_OPT_LOCKED_SENDER)"));
        } finally {
            exit();
        }
        if (b.length != 6 && b.length != 22) return Optional.empty();
        int n = b.length == 6 ? 4 : 16;
        int port = (b[n] & 0xFF) << 8 | (b[n + 1] & 0xFF);
        try {
            InetAddress a;
            if (n == 4) {
                a = InetAddress.getByAddress(Arrays.copyOf(b, 4));
            } else {
                int scope = (b[18] & 0xFF) << 24 | (b[19] & 0xFF) << 16 | (b[20] & 0xFF) << 8 | (b[21] & 0xFF);
                byte[] a16 = Arrays.copyOf(b, 16);
                a = scope != 0 ? Inet6Address.getByAddress(null, a16, scope) : InetAddress.getByAddress(a16);
            }
            return Optional.of(new InetSocketAddress(a, port));
        } catch (UnknownHostException e) {
            throw new IllegalStateException(e); // 4 or 16 bytes always make an address
        }
    }

    /**
     * The stream id of the locked sender, which the receiver adopted.
     *
     * @return the stream id (0 to 65535), or empty while no sender is locked
     * @throws JaltException when the library fails
     */
    public OptionalInt streamId() throws JaltException {
        try {
            return OptionalInt.of(getInt(JaltOption.STREAM_ID));
        } catch (JaltException e) {
            if (e instanceof JaltClosedException || e.errorNumber() != JaltException.WSAEINVAL) throw e;
            return OptionalInt.empty(); // the library's answer while none is locked
        }
    }

    /**
     * Sets the group key of the secure mode: {@link #GROUP_KEY_SIZE} bytes,
     * shared by the group's members; an empty array removes it. The key is
     * never read back. The array is not kept; clear it when done.
     *
     * @param key the key, or an empty array
     * @return this socket
     * @throws IllegalArgumentException for a key of another length
     * @throws JaltException when the library fails
     */
    public JaltSocket setGroupKey(byte[] key) throws JaltException {
        if (key.length != GROUP_KEY_SIZE && key.length != 0)
            throw new IllegalArgumentException("a group key has " + GROUP_KEY_SIZE + " bytes, not " + key.length);
        String name = "mc_setsockopt(" + JaltOption.GROUP_KEY.macro() + ")";
        enter(name);
        try {
            Native.setOptionBytes(fd, JaltOption.GROUP_KEY.number(), key);
        } catch (JaltException e) {
            throw closedOr(renamed(e, name));
        } finally {
            exit();
        }
        return this;
    }

    /**
     * Sets the secure mode. A secured socket needs the group key first; its
     * packets carry a 24-byte trailer within the MTU. A receiver takes only
     * packets of its own mode.
     *
     * @param mode the mode
     * @return this socket
     * @throws JaltException when the library refuses the mode
     */
    public JaltSocket setSecurity(Security mode) throws JaltException {
        setInt(JaltOption.SECURITY, mode.ordinal());
        return this;
    }

    /**
     * The secure mode.
     *
     * @return the mode
     * @throws JaltException when the library fails
     */
    public Security security() throws JaltException {
        int v = getInt(JaltOption.SECURITY);
        Security[] all = Security.values();
        if (v >= all.length) throw new IllegalStateException("secure mode " + v);
        return all[v];
    }

    /**
     * The secure mode's counters of this socket.
     *
     * @return the counters
     * @throws JaltException when the library fails
     */
    public JaltSecurityStatistics securityStatistics() throws JaltException {
        return JaltSecurityStatistics.of(counters(JaltOption.SECURITY_STATS, JaltSecurityStatistics.COUNTERS));
    }

    /**
     * Sets the secure mode's counters of this socket to zero.
     *
     * @throws JaltException when the library fails
     */
    public void resetSecurityStatistics() throws JaltException {
        reset(JaltOption.SECURITY_STATS);
    }

    /**
     * Datagrams the kernel dropped on this socket because its receive buffer
     * was full, as last reported to the receive path. A number that grows
     * asks for a larger {@link #setReceiveBufferSize receive buffer}.
     *
     * @return an unsigned 32-bit count
     * @throws JaltException when the library fails
     */
    public long kernelDrops() throws JaltException {
        return Integer.toUnsignedLong(getInt(JaltOption.KERNEL_DROPS));
    }

    /**
     * Datagrams this socket received that do not fit it: the other socket
     * type's packets, or positions or lengths beyond its k and m. A number
     * that grows while nothing is delivered says that the sender's type or
     * geometry differs from this socket's.
     *
     * @return an unsigned 32-bit count
     * @throws JaltException when the library fails
     */
    public long unfitPackets() throws JaltException {
        return Integer.toUnsignedLong(getInt(JaltOption.UNFIT_PACKETS));
    }

    /**
     * Lets a receiver take up to {@code n} senders at once, each with its own
     * stream (1, the default, locks onto one sender). Set after joining and
     * before the first packet is taken; {@link #receiveFrom} then names the
     * sender of each message.
     *
     * @param n 1 to 1024
     * @return this socket
     * @throws JaltException when the library refuses it ({@code WSAEINVAL})
     */
    public JaltSocket setMaxSenders(int n) throws JaltException {
        setInt(JaltOption.MAX_SENDERS, n);
        return this;
    }

    /**
     * How many senders a receiver takes at once.
     *
     * @return 1 to 1024
     * @throws JaltException when the library fails
     */
    public int maxSenders() throws JaltException {
        return getInt(JaltOption.MAX_SENDERS);
    }

    /**
     * Lets one-packet JALT_UR messages of one size wait up to {@code us}
     * microseconds so that consecutive ones leave in one system call (0, the
     * default: each message leaves at once). The bytes sent are the same.
     *
     * @param us the bound in microseconds, an unsigned 32-bit value
     * @return this socket
     * @throws JaltException when the library refuses it
     */
    public JaltSocket setSendBatch(int us) throws JaltException {
        setInt(JaltOption.SEND_BATCH, us);
        return this;
    }

    /**
     * The bound of batching across messages.
     *
     * @return microseconds, 0 when off
     * @throws JaltException when the library fails
     */
    public long sendBatch() throws JaltException {
        return Integer.toUnsignedLong(getInt(JaltOption.SEND_BATCH));
    }

    /**
     * Datagrams of new senders refused because every slot held a live sender.
     *
     * @return an unsigned 32-bit count
     * @throws JaltException when the library fails
     */
    public long refusedSenders() throws JaltException {
        return Integer.toUnsignedLong(getInt(JaltOption.REFUSED_SENDERS));
    }

    /**
     * The live senders of a receiver that takes several, with their counts;
     * empty while it locks onto one.
     *
     * @return one entry per sender held
     * @throws JaltException when the library fails
     */
    public java.util.List<JaltSenderStatistics> senderStatistics() throws JaltException {
        int max = maxSenders();
        String name = "mc_getsockopt(" + JaltOption.SENDER_STATS.macro() + ")";
        byte[] raw;
        enter(name);
        try {
            raw = Native.senderStatistics(fd, max);
        } catch (JaltException e) {
            throw closedOr(renamed(e, name));
        } finally {
            exit();
        }
        java.util.List<JaltSenderStatistics> out = new java.util.ArrayList<>();
        ByteBuffer b = ByteBuffer.wrap(raw).order(java.nio.ByteOrder.nativeOrder());
        final int size = JaltOption.SENDER_STATS.size();
        for (int at = 0; at + size <= raw.length; at += size) {
            int family = b.getShort(at) & 0xFFFF;
            int port = (raw[at + 2] & 0xFF) << 8 | (raw[at + 3] & 0xFF);
            int stream = b.getShort(at + 4) & 0xFFFF;
            byte[] addr = Arrays.copyOfRange(raw, at + 8, at + (family == 10 ? 24 : 12));
            int scope = b.getInt(at + 24);
            JaltSender who = new JaltSender(socketAddress(addr, port, scope), stream);
            out.add(new JaltSenderStatistics(who, u(b.getInt(at + 28)), u(b.getInt(at + 32)),
                    u(b.getInt(at + 36)), u(b.getInt(at + 40)), u(b.getInt(at + 44)), b.getLong(at + 48)));
        }
        return out;
    }

    /**
     * As {@link #receive(byte[], int, int)}, and names the message's sender:
     * a receiver that takes several senders ({@link #setMaxSenders}) tells
     * which one each message came from.
     *
     * @param buf the array the message goes to
     * @param off where in the array
     * @param len the room there
     * @return the length and the sender; length 0 and no sender only when the socket's receive time-out passed
     * @throws JaltException when the library fails, the socket is closed or the receive cancelled
     */
    public JaltReceived receiveFrom(byte[] buf, int off, int len) throws JaltException {
        Objects.checkFromIndexSize(off, len, buf.length);
        byte[] who = new byte[25];
        int n = receiveWithin(() -> Native.receiveFrom(fd, buf, off, len, who), receiveTimeoutNanos, false);
        return received(n, who);
    }

    /**
     * As {@link #receiveFrom(byte[], int, int)}, but gives up after
     * {@code timeout}, as {@link #receive(byte[], int, int, Duration)} does.
     *
     * @param buf the array the message goes to
     * @param off where in the array
     * @param len the room there
     * @param timeout how long to wait at most
     * @return the length and the sender; length 0 and no sender when none came in time
     * @throws JaltException when the library fails, the socket is closed or the receive cancelled
     */
    public JaltReceived receiveFrom(byte[] buf, int off, int len, Duration timeout) throws JaltException {
        Objects.checkFromIndexSize(off, len, buf.length);
        byte[] who = new byte[25];
        int n = receiveWithin(() -> Native.receiveFrom(fd, buf, off, len, who), nanos(timeout), true);
        return received(n, who);
    }

    private static JaltReceived received(int n, byte[] who) {
        if (n <= 0) return new JaltReceived(0, null);
        boolean v6 = who[0] == 6;
        byte[] addr = Arrays.copyOfRange(who, 1, v6 ? 17 : 5);
        int port = (who[17] & 0xFF) << 8 | (who[18] & 0xFF);
        int scope = (who[19] & 0xFF) << 24 | (who[20] & 0xFF) << 16 | (who[21] & 0xFF) << 8 | (who[22] & 0xFF);
        int stream = (who[23] & 0xFF) << 8 | (who[24] & 0xFF);
        return new JaltReceived(n, new JaltSender(socketAddress(addr, port, scope), stream));
    }

    private static InetSocketAddress socketAddress(byte[] addr, int port, int scope) {
        try {
            InetAddress a = addr.length == 16 && scope != 0
                    ? Inet6Address.getByAddress(null, addr, scope) : InetAddress.getByAddress(addr);
            return new InetSocketAddress(a, port);
        } catch (UnknownHostException e) {
            throw new IllegalStateException(e); // 4 or 16 bytes always make an address
        }
    }

    private static long u(int v) {
        return Integer.toUnsignedLong(v);
    }

    /**
     * The largest message this socket sends with its current settings:
     * {@link #MAX_MESSAGE_SIZE}, and for JALT_LR at most k packets of
     * {@link #MAX_PACKET_PAYLOAD} bytes.
     *
     * @return the size in bytes
     * @throws JaltException when the library fails
     */
    public int maxMessageSize() throws JaltException {
        if (type == Type.UR) return MAX_MESSAGE_SIZE;
        return (int) Math.min(MAX_MESSAGE_SIZE, (long) dataPackets() * MAX_PACKET_PAYLOAD);
    }

    /**
     * The library's counters (process-wide: see {@link JaltStatistics}).
     *
     * @return the counters
     * @throws JaltException when the library fails
     */
    public JaltStatistics statistics() throws JaltException {
        return JaltStatistics.of(counters(JaltOption.STATISTICS, JaltStatistics.COUNTERS));
    }

    /**
     * Sets the library's counters (those of every socket of the process) to zero.
     *
     * @throws JaltException when the library fails
     */
    public void resetStatistics() throws JaltException {
        reset(JaltOption.STATISTICS);
    }

    // An option of 16 bits or fewer takes only values that fit; others are
    // refused as the library refuses an out-of-range value.
    private static void check16(JaltOption option, int value) throws JaltException {
        long most = (1L << (8 * option.size())) - 1;
        if (option.size() < 4 && (value < 0 || value > most))
            throw new JaltException("mc_setsockopt(" + option.macro() + ")", JaltException.WSAEFAULT,
                    "value " + value + " does not fit " + 8 * option.size() + " bits");
    }

    private static JaltException renamed(JaltException e, String operation) {
        if (e.operation().equals(operation)) return e;
        JaltException r = new JaltException(operation, e.errorNumber());
        r.setStackTrace(e.getStackTrace());
        return r;
    }

    private void setInt(JaltOption option, int value) throws JaltException {
        check16(option, value);
        String name = "mc_setsockopt(" + option.macro() + ")";
        enter(name);
        try {
            Native.setOption(fd, option.number(), value, option.size());
        } catch (JaltException e) {
            throw closedOr(renamed(e, name));
        } finally {
            exit();
        }
    }

    private int getInt(JaltOption option) throws JaltException {
        String name = "mc_getsockopt(" + option.macro() + ")";
        enter(name);
        try {
            return Native.getOption(fd, option.number(), option.size());
        } catch (JaltException e) {
            throw closedOr(renamed(e, name));
        } finally {
            exit();
        }
    }

    private int[] counters(JaltOption option, int count) throws JaltException {
        String name = "mc_getsockopt(" + option.macro() + ")";
        enter(name);
        try {
            return Native.counters(fd, option.number(), count);
        } catch (JaltException e) {
            throw closedOr(renamed(e, name));
        } finally {
            exit();
        }
    }

    private void reset(JaltOption option) throws JaltException {
        String name = "mc_setsockopt(" + option.macro() + ")";
        enter(name);
        try {
            Native.resetOption(fd, option.number());
        } catch (JaltException e) {
            throw closedOr(renamed(e, name));
        } finally {
            exit();
        }
    }

    // ---- state and closing ---------------------------------------------------

    /**
     * The socket's type.
     *
     * @return the type
     */
    public Type type() {
        return type;
    }

    /**
     * Whether this is a sender.
     *
     * @return true for a sender, false for a receiver
     */
    public boolean isSender() {
        return sender;
    }

    /**
     * Whether close has begun.
     *
     * @return true once {@link #close()} has begun
     */
    public boolean isClosed() {
        synchronized (state) {
            return closing;
        }
    }

    /**
     * Closes the socket: wakes a receive blocked on it in another thread, waits
     * for a send in progress, then closes the library's socket. Safe from any
     * thread; a second call waits for the first to finish and does nothing.
     *
     * @throws JaltException when the library refuses to close (the socket is
     *     still unusable afterwards)
     */
    @Override
    public void close() throws JaltException {
        synchronized (state) {
            if (closing) {
                awaitUninterruptibly(() -> closed);
                return;
            }
            closing = true;
        }
        // mc_leave wakes a receive blocked in the library and makes the socket
        // serve only mc_close, while the descriptor stays ours: no call in
        // flight can reach a descriptor that the system has given to another
        // socket meanwhile. Should it fail, mc_close below wakes the calls
        // itself.
        boolean left;
        try {
            Native.leave(fd, ipv6 ? PLACEHOLDER6 : PLACEHOLDER, 0, 0);
            left = true;
        } catch (JaltException e) {
            left = false;
        }
        synchronized (state) {
            if (left) awaitUninterruptibly(() -> users == 0);
        }
        JaltException failure = descriptor.closeOnce();
        cleanable.clean(); // the descriptor is closed already: this only unregisters
        synchronized (state) {
            closed = true;
            state.notifyAll();
        }
        if (failure != null) throw failure;
    }

    private interface Condition {
        boolean holds();
    }

    // Waits on `state` (held by the caller) until the condition holds; an
    // interrupt is kept for later.
    private void awaitUninterruptibly(Condition c) {
        boolean interrupted = false;
        while (!c.holds()) {
            try {
                state.wait();
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    private void enter(String operation) throws JaltException {
        synchronized (state) {
            if (closing) throw new JaltClosedException(operation);
            users++;
        }
    }

    // Also keeps the socket reachable (for its Cleaner) until the library
    // call before it has returned.
    private void exit() {
        synchronized (state) {
            if (--users == 0 && closing) state.notifyAll();
        }
    }

    // A call that close() ended fails with the library's WSAENOTSOCK: say why.
    private JaltException closedOr(JaltException e) {
        if (e instanceof JaltClosedException) return e;
        synchronized (state) {
            if (closing && e.errorNumber() == JaltException.WSAENOTSOCK) return new JaltClosedException(e.operation());
        }
        return e;
    }

    /**
     * A description of the socket.
     *
     * @return the type, the role, the descriptor and whether it is closed
     */
    @Override
    public String toString() {
        return "JaltSocket[" + type + (sender ? " sender" : " receiver") + ", descriptor " + fd
                + (isClosed() ? ", closed]" : "]");
    }
}
