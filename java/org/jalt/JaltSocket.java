package org.jalt;

import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.time.Duration;
import java.util.Objects;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.locks.ReentrantLock;

/**
 * A jalt protocol socket: one-to-many delivery of whole messages over IP
 * multicast, as a sender or as a receiver.
 *
 * <pre>{@code
 * InetAddress group = InetAddress.getByName("239.1.2.3");
 * try (JaltSocket rx = JaltSocket.receiver(JaltSocket.Type.LR, group, 5000);
 *      JaltSocket tx = JaltSocket.sender(JaltSocket.Type.LR, new InetSocketAddress(group, 5000))) {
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
 * it hears. Sender and receiver must agree on the type and on k and m.
 *
 * <p><b>Failures.</b> Every failure of the library is thrown as a
 * {@link JaltException} with the library's error number and its symbol
 * ("WSAEMSGSIZE" for a message too large, "WSAENOTSOCK" for a closed socket,
 * the errno name for a refusal of the operating system). Nothing is printed,
 * and a failed call leaves the socket, and every other socket of the
 * process, as they were: the library is never shut down by this class.
 * Wrong arguments of the Java kind (a null array, an offset outside it) throw
 * the usual unchecked exceptions.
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
 * <li>{@link #close()} may be called from any thread at any time. It wakes a
 *     receive blocked in another thread, which throws a {@link JaltException}
 *     with {@code WSAENOTSOCK} (10038); a send in progress is finished first
 *     (a paced send takes the time its rate asks for). Once close returns no
 *     call uses the socket any more; later calls throw {@code WSAENOTSOCK},
 *     and a second close does nothing.
 * </ul>
 * A receive without a time-out is not ended by {@link Thread#interrupt()};
 * close the socket or give a time-out.
 *
 * <p><b>Time-outs.</b> {@link #receive(byte[], int, int, Duration)} returns 0
 * (never a message length) when no message was delivered within the
 * time-out. The socket stays usable, and no message is lost to a time-out:
 * the receive goes on in the background, and a message that it delivers
 * later is handed to the next receive call of the socket, cut to the length
 * of the receive that timed out and to the next call's room, whichever is
 * smaller. An interrupt ends a receive with a time-out early, as if the
 * time-out had passed, and stays set. The library call of such a receive
 * runs on a thread of this class, so it costs a hand-over between threads
 * (some tens of microseconds) more than a receive without a time-out.
 *
 * <p><b>The library.</b> Each factory call starts the library (a repeated
 * start is harmless); this class never shuts it down. Its statistics are
 * process-wide and set to zero whenever a socket is opened. Its error number
 * is one value per process, read right after the failed call: when calls
 * fail in two threads at the same moment, one may report the other's
 * number. The legacy class {@code JALTSocket} shuts the library down after
 * some failures; calls of this class then fail with
 * {@code WSANOTINITIALISED} (10093) until the next factory call starts it
 * again.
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

        /** The library's number of the type (5 or 6). */
        public int number() {
            return number;
        }

        /** "JALT_UR" or "JALT_LR". */
        @Override
        public String toString() {
            return label;
        }
    }

    /** The largest message the library sends (its 16-bit message length). */
    public static final int MAX_MESSAGE_SIZE = 65535;
    /** The largest payload of one packet: a 4096-byte datagram less the 20-byte header. */
    public static final int MAX_PACKET_PAYLOAD = 4076;

    // Option numbers of jalt.h, level MC_LEVEL.
    private static final int MC_OPT_MULTICAST_TTL = 0;
    private static final int MC_OPT_MTU = 1;
    private static final int MC_OPT_RATE = 2;
    private static final int MC_OPT_DATA_SIZE = 3;
    private static final int MC_OPT_FEC_SIZE = 4;
    private static final int MC_OPT_RCVBUF = 9;
    private static final int MC_OPT_SNDBUF = 10;
    private static final int MC_OPT_KERNEL_DROPS = 17;
    private static final int MC_OPT_UNFIT_PACKETS = 18;

    // The address close() leaves: a unicast address drops no membership, and
    // the library takes it from a sender as from a receiver.
    private static final byte[] PLACEHOLDER = {127, 0, 0, 1};

    // Runs the library calls of receives with a time-out. Threads are made as
    // such receives need them and end after a minute without work.
    private static final ExecutorService WAITERS = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 60,
            TimeUnit.SECONDS, new SynchronousQueue<>(), r -> {
                Thread t = new Thread(r, "jalt-receive");
                t.setDaemon(true);
                return t;
            });

    private final int fd;
    private final Type type;
    private final boolean sender;

    private final Object state = new Object();
    private int users;       // guarded by state: calls between enter() and exit()
    private boolean closing; // guarded by state: close() has begun; no call enters any more
    private boolean closed;  // guarded by state: the descriptor is closed

    private final ReentrantLock receiveLock = new ReentrantLock();
    // A receive still running in the background after a time-out; its result
    // belongs to the next receive call. Guarded by receiveLock.
    private Future<Received> pending;

    private final Object geometry = new Object(); // serialises setBlock

    private JaltSocket(int fd, Type type, boolean sender) {
        this.fd = fd;
        this.type = type;
        this.sender = sender;
    }

    // ---- factories -------------------------------------------------------

    /**
     * A sender to {@code destination} (a multicast group, or a host) through
     * the system's default interface for it.
     */
    public static JaltSocket sender(Type type, InetSocketAddress destination) throws JaltException {
        return sender(type, null, destination);
    }

    /**
     * A sender bound to the interface address and port {@code local} (null:
     * unbound), sending to {@code destination}; multicast leaves through the
     * bound interface.
     */
    public static JaltSocket sender(Type type, InetSocketAddress local, InetSocketAddress destination)
            throws JaltException {
        Objects.requireNonNull(type, "type");
        byte[] to = bytes(destination, "destination");
        byte[] from = local == null ? null : bytes(local, "local");
        int fd = Native.open(type.number);
        try {
            if (from != null) Native.bind(fd, from, local.getPort());
            Native.connect(fd, to, destination.getPort());
        } catch (JaltException e) {
            closeAfterFailure(fd, e);
            throw e;
        }
        return new JaltSocket(fd, type, true);
    }

    /**
     * A receiver of {@code group}, bound to the group address itself and
     * {@code port}: the usual set-up for a receiver.
     */
    public static JaltSocket receiver(Type type, InetAddress group, int port) throws JaltException {
        return receiver(type, new InetSocketAddress(group, port), group);
    }

    /**
     * A receiver of {@code group}, bound to {@code local}: an interface
     * address (where the membership is added) or the group address, and the
     * group's port.
     */
    public static JaltSocket receiver(Type type, InetSocketAddress local, InetAddress group)
            throws JaltException {
        Objects.requireNonNull(type, "type");
        Objects.requireNonNull(group, "group");
        byte[] from = bytes(local, "local");
        int fd = Native.open(type.number);
        try {
            Native.bind(fd, from, local.getPort());
            Native.join(fd, group.getAddress(), 0);
        } catch (JaltException e) {
            closeAfterFailure(fd, e);
            throw e;
        }
        return new JaltSocket(fd, type, false);
    }

    private static byte[] bytes(InetSocketAddress a, String what) {
        Objects.requireNonNull(a, what);
        if (a.isUnresolved()) throw new IllegalArgumentException(what + " address is unresolved: " + a);
        return a.getAddress().getAddress();
    }

    private static void closeAfterFailure(int fd, JaltException failure) {
        try {
            Native.close(fd);
        } catch (JaltException e) {
            failure.addSuppressed(e);
        }
    }

    // ---- sending -----------------------------------------------------------

    /** Sends the whole array as one message. */
    public void send(byte[] data) throws JaltException {
        send(data, 0, data.length);
    }

    /**
     * Sends {@code len} bytes of {@code data} from {@code off} as one message,
     * in full, paced by the rate, before it returns. At most
     * {@link #maxMessageSize()} bytes: more fail with {@code WSAEMSGSIZE}.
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

    /** {@link #receive(byte[], int, int)} into the whole array. */
    public int receive(byte[] buf) throws JaltException {
        return receive(buf, 0, buf.length);
    }

    /**
     * Blocks until a message (JALT_LR) or what arrived of the oldest message
     * (JALT_UR) is delivered, and copies at most {@code len} bytes of it into
     * {@code buf} from {@code off}; the rest of a longer message is lost.
     * Returns the number of bytes delivered, above 0. A {@code len} of 0
     * fails with {@code WSAEINVAL}.
     */
    public int receive(byte[] buf, int off, int len) throws JaltException {
        Objects.checkFromIndexSize(off, len, buf.length);
        receiveLock.lock();
        try {
            if (pending != null) return takePending().copyTo(buf, off, len);
            enter("mc_recv");
            try {
                return Native.receive(fd, buf, off, len);
            } catch (JaltException e) {
                throw closedOr(e);
            } finally {
                exit();
            }
        } finally {
            receiveLock.unlock();
        }
    }

    /** {@link #receive(byte[], int, int, Duration)} into the whole array. */
    public int receive(byte[] buf, Duration timeout) throws JaltException {
        return receive(buf, 0, buf.length, timeout);
    }

    /**
     * As {@link #receive(byte[], int, int)}, but gives up after
     * {@code timeout} and then returns 0. See the class comment for what
     * happens to the message a timed-out receive delivers later.
     */
    public int receive(byte[] buf, int off, int len, Duration timeout) throws JaltException {
        Objects.checkFromIndexSize(off, len, buf.length);
        Received r = receiveWithin(len, timeout);
        return r == null ? 0 : r.copyTo(buf, off, len);
    }

    /**
     * Receives into the remaining room of {@code dst} (as
     * {@link #receive(byte[], int, int)}); its position moves past the bytes
     * delivered. Returns their number.
     */
    public int receive(ByteBuffer dst) throws JaltException {
        if (dst.isReadOnly()) throw new ReadOnlyBufferException();
        final int pos = dst.position();
        final int len = dst.remaining();
        int n;
        receiveLock.lock();
        try {
            if (pending != null) return takePending().copyTo(dst);
            enter("mc_recv");
            try {
                if (dst.isDirect()) {
                    n = Native.receiveDirect(fd, dst, pos, len);
                } else {
                    n = Native.receive(fd, dst.array(), dst.arrayOffset() + pos, len);
                }
            } catch (JaltException e) {
                throw closedOr(e);
            } finally {
                exit();
            }
        } finally {
            receiveLock.unlock();
        }
        dst.position(pos + n);
        return n;
    }

    /**
     * As {@link #receive(ByteBuffer)}, but gives up after {@code timeout} and
     * then returns 0 with the position unchanged.
     */
    public int receive(ByteBuffer dst, Duration timeout) throws JaltException {
        if (dst.isReadOnly()) throw new ReadOnlyBufferException();
        Received r = receiveWithin(dst.remaining(), timeout);
        return r == null ? 0 : r.copyTo(dst);
    }

    /** A delivered message: data[0 .. length - 1]. */
    private record Received(byte[] data, int length) {
        int copyTo(byte[] buf, int off, int len) {
            int n = Math.min(length, len);
            System.arraycopy(data, 0, buf, off, n);
            return n;
        }

        int copyTo(ByteBuffer dst) {
            int n = Math.min(length, dst.remaining());
            dst.put(data, 0, n);
            return n;
        }
    }

    /** The next message within the time-out, or null. */
    private Received receiveWithin(int len, Duration timeout) throws JaltException {
        final long wait = Math.max(0, saturatedNanos(timeout));
        final long deadline = System.nanoTime() + wait;
        try {
            if (!receiveLock.tryLock(wait, TimeUnit.NANOSECONDS)) return null;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return null;
        }
        try {
            if (pending == null) {
                synchronized (state) {
                    if (closing) throw closedException("mc_recv");
                }
                pending = WAITERS.submit(() -> backgroundReceive(len));
            }
            Received r;
            try {
                r = pending.get(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
            } catch (TimeoutException e) {
                return null;
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return null;
            } catch (ExecutionException e) {
                pending = null;
                throw asJalt(e);
            }
            pending = null;
            return r;
        } finally {
            receiveLock.unlock();
        }
    }

    private static long saturatedNanos(Duration d) {
        try {
            return d.toNanos();
        } catch (ArithmeticException e) {
            return d.isNegative() ? Long.MIN_VALUE : Long.MAX_VALUE;
        }
    }

    // Runs on a waiter thread: the library call of a receive with a time-out.
    private Received backgroundReceive(int len) throws JaltException {
        enter("mc_recv");
        try {
            // A message has at most MAX_MESSAGE_SIZE bytes; a length of 0 or
            // below is passed on for the library to refuse.
            int n = Math.min(len, MAX_MESSAGE_SIZE);
            byte[] b = new byte[Math.max(n, 0)];
            return new Received(b, Native.receive(fd, b, 0, n));
        } catch (JaltException e) {
            throw closedOr(e);
        } finally {
            exit();
        }
    }

    // The result of the receive left running by a time-out; the caller holds
    // receiveLock and has no time-out, so the wait is not interruptible.
    private Received takePending() throws JaltException {
        boolean interrupted = false;
        try {
            for (;;) {
                try {
                    return pending.get();
                } catch (InterruptedException e) {
                    interrupted = true;
                } catch (ExecutionException e) {
                    throw asJalt(e);
                }
            }
        } finally {
            pending = null;
            if (interrupted) Thread.currentThread().interrupt();
        }
    }

    private static JaltException asJalt(ExecutionException e) {
        Throwable c = e.getCause();
        if (c instanceof JaltException j) return j;
        if (c instanceof RuntimeException r) throw r;
        if (c instanceof Error err) throw err;
        throw new IllegalStateException(c);
    }

    // ---- options ----------------------------------------------------------

    /** Sets the packet size limit, in bytes (at most 4096; the header takes 20). */
    public JaltSocket setMtu(int bytes) throws JaltException {
        setOption16("MC_OPT_MTU", MC_OPT_MTU, bytes);
        return this;
    }

    /** The packet size limit, in bytes. */
    public int mtu() throws JaltException {
        return getOption16("MC_OPT_MTU", MC_OPT_MTU);
    }

    /**
     * Sets the sending rate in bytes per second of messages (JALT_LR adds the
     * redundancy packets' share on top). Until a rate is set a socket sends
     * unpaced.
     */
    public JaltSocket setRate(int bytesPerSecond) throws JaltException {
        setOption32("MC_OPT_RATE", MC_OPT_RATE, bytesPerSecond);
        return this;
    }

    /**
     * The rate as the library stores it: the bytes of credit each refill adds,
     * half of those allowed per 10 ms (3,000,000 or more: unpaced).
     */
    public int storedRate() throws JaltException {
        return getOption32("MC_OPT_RATE", MC_OPT_RATE);
    }

    /**
     * Sets the block geometry of JALT_LR: {@code dataPackets} (k) and
     * {@code redundancyPackets} (m) per block, with k + m at most 255. Both
     * are set, or, when one is refused, neither.
     */
    public JaltSocket setBlock(int dataPackets, int redundancyPackets) throws JaltException {
        check16("MC_OPT_DATA_SIZE", dataPackets);
        check16("MC_OPT_FEC_SIZE", redundancyPackets);
        synchronized (geometry) {
            int m0 = redundancyPackets();
            // The library checks each value against the other's current one,
            // so the one that shrinks goes first.
            if (redundancyPackets <= m0) {
                setOption16("MC_OPT_FEC_SIZE", MC_OPT_FEC_SIZE, redundancyPackets);
                try {
                    setOption16("MC_OPT_DATA_SIZE", MC_OPT_DATA_SIZE, dataPackets);
                } catch (JaltException e) {
                    restore(MC_OPT_FEC_SIZE, m0, e);
                    throw e;
                }
            } else {
                int k0 = dataPackets();
                setOption16("MC_OPT_DATA_SIZE", MC_OPT_DATA_SIZE, dataPackets);
                try {
                    setOption16("MC_OPT_FEC_SIZE", MC_OPT_FEC_SIZE, redundancyPackets);
                } catch (JaltException e) {
                    restore(MC_OPT_DATA_SIZE, k0, e);
                    throw e;
                }
            }
        }
        return this;
    }

    private void restore(int option, int value, JaltException failure) {
        try {
            setOption16("restore", option, value);
        } catch (JaltException e) {
            failure.addSuppressed(e);
        }
    }

    /** k: data packets per block (JALT_LR). */
    public int dataPackets() throws JaltException {
        return getOption16("MC_OPT_DATA_SIZE", MC_OPT_DATA_SIZE);
    }

    /** m: redundancy packets per block (JALT_LR). */
    public int redundancyPackets() throws JaltException {
        return getOption16("MC_OPT_FEC_SIZE", MC_OPT_FEC_SIZE);
    }

    /** Sets the multicast time-to-live of sent datagrams (0 to 255; 1 stays on the local network). */
    public JaltSocket setTtl(int hops) throws JaltException {
        setOption32("MC_OPT_MULTICAST_TTL", MC_OPT_MULTICAST_TTL, hops);
        return this;
    }

    /** The multicast time-to-live. */
    public int ttl() throws JaltException {
        return getOption32("MC_OPT_MULTICAST_TTL", MC_OPT_MULTICAST_TTL);
    }

    /** Asks for a receive buffer of the underlying UDP socket (the kernel may grant less, or double it). */
    public JaltSocket setReceiveBufferSize(int bytes) throws JaltException {
        setOption32("MC_OPT_RCVBUF", MC_OPT_RCVBUF, bytes);
        return this;
    }

    /** The receive buffer of the underlying UDP socket, as the kernel reports it. */
    public int receiveBufferSize() throws JaltException {
        return getOption32("MC_OPT_RCVBUF", MC_OPT_RCVBUF);
    }

    /** Asks for a send buffer of the underlying UDP socket. */
    public JaltSocket setSendBufferSize(int bytes) throws JaltException {
        setOption32("MC_OPT_SNDBUF", MC_OPT_SNDBUF, bytes);
        return this;
    }

    /** The send buffer of the underlying UDP socket, as the kernel reports it. */
    public int sendBufferSize() throws JaltException {
        return getOption32("MC_OPT_SNDBUF", MC_OPT_SNDBUF);
    }

    /**
     * Datagrams the kernel dropped on this socket because its receive buffer
     * was full, as last reported to the receive path (an unsigned 32-bit
     * count). A number that grows asks for a larger
     * {@link #setReceiveBufferSize receive buffer}.
     */
    public long kernelDrops() throws JaltException {
        return Integer.toUnsignedLong(getOption32("MC_OPT_KERNEL_DROPS", MC_OPT_KERNEL_DROPS));
    }

    /**
     * Datagrams this socket received that do not fit it: the other socket
     * type's packets, or positions or lengths beyond its k and m (an unsigned
     * 32-bit count). A number that grows while nothing is delivered says that
     * the sender's type or geometry differs from this socket's.
     */
    public long unfitPackets() throws JaltException {
        return Integer.toUnsignedLong(getOption32("MC_OPT_UNFIT_PACKETS", MC_OPT_UNFIT_PACKETS));
    }

    /**
     * The largest message this socket sends with its current settings:
     * {@link #MAX_MESSAGE_SIZE}, and for JALT_LR at most k packets of
     * {@link #MAX_PACKET_PAYLOAD} bytes.
     */
    public int maxMessageSize() throws JaltException {
        if (type == Type.UR) return MAX_MESSAGE_SIZE;
        return (int) Math.min(MAX_MESSAGE_SIZE, (long) dataPackets() * MAX_PACKET_PAYLOAD);
    }

    /** The library's counters (process-wide: see {@link JaltStatistics}). */
    public JaltStatistics statistics() throws JaltException {
        enter("mc_getsockopt(MC_OPT_STATISTICS)");
        try {
            return JaltStatistics.of(Native.statistics(fd));
        } catch (JaltException e) {
            throw closedOr(e);
        } finally {
            exit();
        }
    }

    /** Sets the library's counters (those of every socket of the process) to zero. */
    public void resetStatistics() throws JaltException {
        enter("mc_setsockopt(MC_OPT_STATISTICS)");
        try {
            Native.resetStatistics(fd);
        } catch (JaltException e) {
            throw closedOr(e);
        } finally {
            exit();
        }
    }

    // A 16-bit option takes only values that fit; others are refused as the
    // library refuses an out-of-range value.
    private static void check16(String name, int value) throws JaltException {
        if (value < 0 || value > 0xFFFF)
            throw new JaltException("mc_setsockopt(" + name + ")", JaltException.WSAEFAULT,
                    "value " + value + " does not fit 16 bits");
    }

    private void setOption16(String name, int option, int value) throws JaltException {
        check16(name, value);
        enter("mc_setsockopt(" + name + ")");
        try {
            Native.setOption16(fd, option, value);
        } catch (JaltException e) {
            throw closedOr(e);
        } finally {
            exit();
        }
    }

    private int getOption16(String name, int option) throws JaltException {
        enter("mc_getsockopt(" + name + ")");
        try {
            return Native.getOption16(fd, option);
        } catch (JaltException e) {
            throw closedOr(e);
        } finally {
            exit();
        }
    }

    private void setOption32(String name, int option, int value) throws JaltException {
        enter("mc_setsockopt(" + name + ")");
        try {
            Native.setOption32(fd, option, value);
        } catch (JaltException e) {
            throw closedOr(e);
        } finally {
            exit();
        }
    }

    private int getOption32(String name, int option) throws JaltException {
        enter("mc_getsockopt(" + name + ")");
        try {
            return Native.getOption32(fd, option);
        } catch (JaltException e) {
            throw closedOr(e);
        } finally {
            exit();
        }
    }

    // ---- state and closing ---------------------------------------------------

    /** The socket's type. */
    public Type type() {
        return type;
    }

    /** True for a sender, false for a receiver. */
    public boolean isSender() {
        return sender;
    }

    /** True once {@link #close()} has begun. */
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
            Native.leave(fd, PLACEHOLDER, 0);
            left = true;
        } catch (JaltException e) {
            left = false;
        }
        synchronized (state) {
            if (left) awaitUninterruptibly(() -> users == 0);
        }
        JaltException failure = null;
        try {
            Native.close(fd);
        } catch (JaltException e) {
            failure = e;
        }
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
            if (closing) throw closedException(operation);
            users++;
        }
    }

    private void exit() {
        synchronized (state) {
            if (--users == 0 && closing) state.notifyAll();
        }
    }

    private static JaltException closedException(String operation) {
        return new JaltException(operation, JaltException.WSAENOTSOCK, "the socket is closed");
    }

    // A call that close() ended fails with the library's WSAENOTSOCK: say why.
    private JaltException closedOr(JaltException e) {
        synchronized (state) {
            if (closing && e.errorNumber() == JaltException.WSAENOTSOCK) return closedException(e.operation());
        }
        return e;
    }

    @Override
    public String toString() {
        return "JaltSocket[" + type + (sender ? " sender" : " receiver") + ", descriptor " + fd
                + (isClosed() ? ", closed]" : "]");
    }
}
