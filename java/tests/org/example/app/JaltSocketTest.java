package org.example.app;

import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;

import java.util.Optional;
import java.util.OptionalInt;

import org.jalt.JaltCancelledException;
import org.jalt.JaltClosedException;
import org.jalt.JaltException;
import org.jalt.JaltReceived;
import org.jalt.JaltSecurityStatistics;
import org.jalt.JaltSenderStatistics;
import org.jalt.JaltSocket;
import org.jalt.JaltSocket.Security;
import org.jalt.JaltSocket.Type;
import org.jalt.JaltStatistics;

/**
 * The package org.jalt as an application in a package of its own uses it:
 * messages of both socket types through every send and receive form,
 * options with their refusals, every failure as a JaltException with its
 * number and symbol, receives with a time-out that leave the socket usable,
 * close from another thread waking a blocked receive, and a send, a receive
 * and option calls running at once. Exits with 1 when a check fails.
 *
 * Runs inside a private network namespace whose only interface is lo; each
 * case has a multicast group of its own, so no receiver hears another case's
 * sender, and nothing leaves the machine.
 */
public class JaltSocketTest {
    static int nextGroup = 1;
    static int nextPort = 20000 + (int) (ProcessHandle.current().pid() % 20000);
    static int failures = 0;

    static final ExecutorService threads = Executors.newCachedThreadPool(r -> {
        Thread t = new Thread(r, "test");
        t.setDaemon(true);
        return t;
    });

    static void check(boolean ok, String what) {
        if (!ok) failures++;
        System.out.println((ok ? "ok   " : "FAIL ") + what);
    }

    static void checkEq(long got, long want, String what) {
        check(got == want, what + " (got " + got + ", want " + want + ")");
    }

    interface Call {
        void run() throws Exception;
    }

    /** The call fails with a JaltException of this number and symbol. */
    static void expectError(int number, String symbol, String what, Call call) {
        try {
            call.run();
            check(false, what + ": no exception, want " + symbol);
        } catch (JaltException e) {
            check(e.errorNumber() == number && e.symbol().equals(symbol) && e.getMessage().contains(symbol),
                    what + ": " + e.getMessage());
        } catch (Exception e) {
            check(false, what + ": " + e);
        }
    }

    /** The call fails with an exception of this class (an argument error, or a JaltException subclass). */
    static void expectThrown(Class<? extends Exception> kind, String what, Call call) {
        try {
            call.run();
            check(false, what + ": no exception, want " + kind.getSimpleName());
        } catch (Exception e) {
            check(kind.isInstance(e), what + ": " + e);
        }
    }

    static InetAddress group() throws Exception {
        return InetAddress.getByName("239.74.1." + nextGroup++);
    }

    /** A receiver and a sender of a group of their own. */
    record Pair(JaltSocket rx, JaltSocket tx) implements AutoCloseable {
        @Override
        public void close() throws JaltException {
            tx.close();
            rx.close();
        }
    }

    static Pair pair(Type type, boolean rxOnInterface) throws Exception {
        InetAddress g = group();
        int port = nextPort++;
        JaltSocket rx = rxOnInterface
                ? JaltSocket.receiver(type, new InetSocketAddress("127.0.0.1", port), g)
                : JaltSocket.receiver(type, g, port);
        JaltSocket tx = JaltSocket.sender(type, new InetSocketAddress("127.0.0.1", nextPort++),
                new InetSocketAddress(g, port));
        return new Pair(rx, tx);
    }

    static byte[] message(int size, int seed) {
        byte[] b = new byte[size];
        for (int i = 0; i < size; i++) b[i] = (byte) (i * 31 + seed * 7 + (i >> 8));
        return b;
    }

    /** One whole message; JALT_UR may deliver it in parts. Null if it does not arrive in 5 s. */
    static byte[] receiveMessage(JaltSocket rx, int size) throws Exception {
        byte[] in = new byte[size];
        int got = 0;
        while (got < size) {
            int n = rx.receive(in, got, size - got, Duration.ofSeconds(5));
            if (n <= 0) return null;
            got += n;
        }
        return in;
    }

    // ---- cases ---------------------------------------------------------------

    static void transfer(Type type) throws Exception {
        try (Pair p = pair(type, type == Type.UR)) {
            p.rx.setReceiveBufferSize(1 << 20);
            int seed = 0, messages = 0;
            for (int size : new int[] {1, 100, 1379, 4000, 8000}) {
                byte[] out = message(size, ++seed);
                p.tx.send(out);
                messages++;
                check(Arrays.equals(receiveMessage(p.rx, size), out), type + " " + size + "-byte message intact");
            }
            // Every send form, received by every receive form.
            byte[] out = message(300, ++seed);
            byte[] framed = new byte[320];
            System.arraycopy(out, 0, framed, 10, 300);
            p.tx.send(framed, 10, 300);
            messages++;
            byte[] in = new byte[400];
            checkEq(p.rx.receive(in, 50, 300), 300, type + " receive at an offset");
            check(Arrays.equals(Arrays.copyOfRange(in, 50, 350), out), type + " array slice to array slice");

            ByteBuffer heap = ByteBuffer.wrap(framed, 10, 300);
            p.tx.send(heap);
            messages++;
            checkEq(heap.remaining(), 0, type + " heap buffer consumed");
            ByteBuffer direct = ByteBuffer.allocateDirect(1000);
            direct.position(7);
            checkEq(p.rx.receive(direct), 300, type + " receive into a direct buffer");
            checkEq(direct.position(), 307, type + " direct buffer position advanced");
            byte[] back = new byte[300];
            direct.flip().position(7);
            direct.get(back);
            check(Arrays.equals(back, out), type + " heap buffer to direct buffer");

            ByteBuffer src = ByteBuffer.allocateDirect(300).put(out).flip();
            p.tx.send(src);
            messages++;
            ByteBuffer dst = ByteBuffer.allocate(300);
            checkEq(p.rx.receive(dst, Duration.ofSeconds(5)), 300, type + " timed receive into a heap buffer");
            check(Arrays.equals(dst.array(), out), type + " direct buffer to heap buffer");

            p.tx.send(ByteBuffer.wrap(out).asReadOnlyBuffer());
            messages++;
            checkEq(p.rx.receive(in), 300, type + " from a read-only buffer");
            check(Arrays.equals(Arrays.copyOf(in, 300), out), type + " read-only buffer intact");

            JaltStatistics s = p.tx.statistics();
            checkEq(s.protoDataSent(), messages, type + " statistics: messages sent");
            check(s.dataSent() >= messages && s.udpDataSent() == s.dataSent(), type + " statistics: datagrams sent");
            if (type == Type.LR) {
                checkEq(s.protoDataReceived(), messages, "JALT_LR statistics: messages delivered");
            }
            p.rx.resetStatistics();
            checkEq(p.tx.statistics().protoDataSent(), 0, type + " statistics reset, process-wide");
        }
    }

    /** The rate as the library stores it: half the amount due per 10 ms. */
    static int scaledRate(int r, boolean lr, int k, int m) {
        int s = lr ? r + (int) ((double) (m * r) / (double) k) : r;
        return (int) ((double) s * 0.01) * 50 / 100;
    }

    static void options(Type type) throws Exception {
        try (Pair p = pair(type, false)) {
            for (JaltSocket s : new JaltSocket[] {p.tx, p.rx}) {
                String who = type + (s.isSender() ? " sender" : " receiver");
                s.setMtu(1400).setBlock(6, 2).setTtl(3).setRate(10_000_000);
                checkEq(s.mtu(), 1400, who + " MTU");
                checkEq(s.dataPackets(), 6, who + " k");
                checkEq(s.redundancyPackets(), 2, who + " m");
                checkEq(s.ttl(), 3, who + " TTL");
                checkEq(s.storedRate(), scaledRate(10_000_000, type == Type.LR, 6, 2), who + " rate, scaled");
                s.setReceiveBufferSize(65536).setSendBufferSize(65536);
                check(s.receiveBufferSize() >= 65536, who + " receive buffer at least 65536");
                check(s.sendBufferSize() >= 65536, who + " send buffer at least 65536");
                checkEq(s.maxMessageSize(), type == Type.LR ? 6 * 4076 : 65535, who + " largest message");
                // A geometry whose values go up and down at once: the one that
                // shrinks is set first, so neither step is refused.
                s.setBlock(2, 200);
                checkEq(s.dataPackets() * 1000 + s.redundancyPackets(), 2200, who + " k and m to 2 and 200");
                s.setBlock(200, 2);
                checkEq(s.dataPackets() * 1000 + s.redundancyPackets(), 200002, who + " k and m to 200 and 2");
                s.setBlock(6, 2);

                // Refusals: the number, and the old value stands.
                expectError(10014, "WSAEFAULT", who + " MTU 5000", () -> s.setMtu(5000));
                expectError(10014, "WSAEFAULT", who + " MTU 70000 (not 16 bits)", () -> s.setMtu(70000));
                expectError(10014, "WSAEFAULT", who + " MTU -1", () -> s.setMtu(-1));
                checkEq(s.mtu(), 1400, who + " MTU unchanged");
                expectError(10014, "WSAEFAULT", who + " k + m above 255", () -> s.setBlock(200, 100));
                checkEq(s.dataPackets() * 1000 + s.redundancyPackets(), 6002, who + " k and m unchanged");
                expectError(22, "EINVAL", who + " TTL 300, refused by the system", () -> s.setTtl(300));
                checkEq(s.ttl(), 3, who + " TTL unchanged");
                // A rate of 0 or below would stop pacing or never let a packet
                // leave: refused as the library refuses it, the old one stands.
                for (int bad : new int[] {-1, 0, Integer.MIN_VALUE}) {
                    expectError(10014, "WSAEFAULT", who + " rate " + bad, () -> s.setRate(bad));
                    checkEq(s.storedRate(), scaledRate(10_000_000, type == Type.LR, 6, 2), who + " rate unchanged");
                    checkEq(s.rate(), 10_000_000, who + " promised rate unchanged");
                }

                // The sender time-out, the receive time-out and the secure mode.
                s.setSenderTimeout(Duration.ofMillis(1500));
                checkEq(s.senderTimeout().toMillis(), 1500, who + " sender time-out");
                s.setSenderTimeout(Duration.ofNanos(1));
                checkEq(s.senderTimeout().toMillis(), 1, who + " sender time-out rounded up to 1 ms");
                s.setSenderTimeout(Duration.ZERO);
                checkEq(s.senderTimeout().toMillis(), 0, who + " sender time-out off");
                s.setReceiveTimeout(Duration.ofMillis(250));
                checkEq(s.receiveTimeout().toMillis(), 250, who + " receive time-out");
                s.setReceiveTimeout(Duration.ZERO);
                checkEq(s.sendBatch(), 0, who + " batching across messages off by default");
                s.setSendBatch(-1);
                checkEq(s.sendBatch(), 0xFFFFFFFFL, who + " batching bound unsigned");
                s.setSendBatch(0);
                check(s.security() == Security.OFF, who + " secure mode off by default");
                s.setGroupKey(new byte[JaltSocket.GROUP_KEY_SIZE]).setSecurity(Security.ENCRYPT);
                check(s.security() == Security.ENCRYPT, who + " secure mode 2");
                s.setSecurity(Security.OFF).setGroupKey(new byte[0]);
                check(s.security() == Security.OFF, who + " secure mode off again");
                // Argument errors are IllegalArgumentException, before the library.
                expectThrown(IllegalArgumentException.class, who + " a 16-byte key",
                        () -> s.setGroupKey(new byte[16]));
                expectThrown(IllegalArgumentException.class, who + " a negative sender time-out",
                        () -> s.setSenderTimeout(Duration.ofMillis(-1)));
                expectThrown(IllegalArgumentException.class, who + " a sender time-out above 2^32 - 1 ms",
                        () -> s.setSenderTimeout(Duration.ofMillis(1L << 32)));
                expectThrown(IllegalArgumentException.class, who + " a negative receive time-out",
                        () -> s.setReceiveTimeout(Duration.ofMillis(-1)));
            }
        }
    }

    /** The process's open sockets (descriptors of other kinds come and go with the JVM's work). */
    static long openSockets() throws Exception {
        try (Stream<Path> s = Files.list(Path.of("/proc/self/fd"))) {
            return s.filter(fd -> {
                try {
                    return Files.readSymbolicLink(fd).toString().startsWith("socket:");
                } catch (Exception e) {
                    return false; // the listing's own descriptor, closed meanwhile
                }
            }).count();
        }
    }

    static void errors() throws Exception {
        InetAddress g = group();
        InetSocketAddress wildcard = new InetSocketAddress("0.0.0.0", nextPort++);
        InetSocketAddress lo = new InetSocketAddress("127.0.0.1", nextPort++);
        long before = openSockets();
        expectError(10014, "WSAEFAULT", "sender to 0.0.0.0 (mc_connect)",
                () -> JaltSocket.sender(Type.LR, wildcard));
        expectError(10014, "WSAEFAULT", "receiver bound to 0.0.0.0 (mc_bind)",
                () -> JaltSocket.receiver(Type.LR, wildcard, g));
        expectError(10014, "WSAEFAULT", "receiver of group 0.0.0.0 (mc_join)",
                () -> JaltSocket.receiver(Type.UR, lo, InetAddress.getByName("0.0.0.0")));
        expectError(99, "EADDRNOTAVAIL", "sender bound to an address of no interface (mc_bind)",
                () -> JaltSocket.sender(Type.UR, new InetSocketAddress("10.9.9.9", 1),
                        new InetSocketAddress(g, 1)));
        // Refused in the factory, not at the first send: the system knows no
        // such local address (either family), or a group's port of 0 would
        // bind a receiver to a port no sender sends to.
        expectError(99, "EADDRNOTAVAIL", "IPv6 sender bound to an address of no interface (mc_bind)",
                () -> JaltSocket.sender(Type.LR, new InetSocketAddress("fd00:99::1", 1),
                        new InetSocketAddress("ff15::16:1", 1)));
        record Refusal(String what, Call call) {}
        for (Refusal r : new Refusal[] {
                new Refusal("receiver of a group on port 0", () -> JaltSocket.receiver(Type.LR, g, 0)),
                new Refusal("receiver on port 65536", () -> JaltSocket.receiver(Type.UR, g, 65536)),
                new Refusal("receiver bound to port 0", () -> JaltSocket.receiver(Type.UR,
                        new InetSocketAddress("127.0.0.1", 0), g)),
                new Refusal("sender to port 0", () -> JaltSocket.sender(Type.LR, new InetSocketAddress(g, 0))),
                new Refusal("sender to an unresolved address", () -> JaltSocket.sender(Type.LR,
                        InetSocketAddress.createUnresolved("nowhere.invalid", 1)))}) {
            expectThrown(IllegalArgumentException.class, r.what, r.call);
        }
        checkEq(openSockets(), before, "failed factories leave no socket open");

        try (Pair p = pair(Type.LR, false)) {
            p.tx.setBlock(2, 1);
            p.rx.setBlock(2, 1);
            // The fault of the legacy binding: a failed send shut the library
            // down, so the next send failed and another thread's receive
            // returned 10093. Here a receive waits throughout.
            Future<byte[]> waiting = threads.submit(() -> receiveMessage(p.rx, 500));
            Thread.sleep(100);
            expectError(10040, "WSAEMSGSIZE", "send of 65536 bytes",
                    () -> p.tx.send(new byte[65536]));
            expectError(10040, "WSAEMSGSIZE", "JALT_LR send above k packets of 4076 bytes",
                    () -> p.tx.send(new byte[2 * 4076 + 1]));
            check(!waiting.isDone(), "the waiting receive is untouched by failed sends");
            byte[] out = message(500, 3);
            p.tx.send(out);
            check(Arrays.equals(waiting.get(5, TimeUnit.SECONDS), out),
                    "after the failures the next send works and the waiting receive gets it");
            p.tx.send(new byte[2 * 4076]);
            checkEq(p.rx.receive(new byte[9000]), 2 * 4076, "the largest JALT_LR message for k = 2");

            expectError(10022, "WSAEINVAL", "receive into no room", () -> p.rx.receive(new byte[0]));
            expectError(10022, "WSAEINVAL", "timed receive into no room",
                    () -> p.rx.receive(new byte[0], 0, 0, Duration.ofSeconds(1)));

            p.tx.close();
            p.rx.close();
            check(p.rx.isClosed() && p.tx.isClosed(), "closed sockets say so");
            p.rx.close(); // a second close does nothing
            for (JaltSocket s : new JaltSocket[] {p.tx, p.rx}) {
                String who = s.isSender() ? "closed sender: " : "closed receiver: ";
                expectError(10038, "WSAENOTSOCK", who + "send", () -> s.send(new byte[1]));
                expectError(10038, "WSAENOTSOCK", who + "receive", () -> s.receive(new byte[10]));
                expectError(10038, "WSAENOTSOCK", who + "timed receive",
                        () -> s.receive(ByteBuffer.allocate(10), Duration.ofMillis(10)));
                expectError(10038, "WSAENOTSOCK", who + "option", () -> s.setMtu(1000));
                expectError(10038, "WSAENOTSOCK", who + "statistics", s::statistics);
                // A closed socket has an exception type of its own.
                expectThrown(JaltClosedException.class, who + "send (type)", () -> s.send(new byte[1]));
                expectThrown(JaltClosedException.class, who + "receive (type)", () -> s.receive(new byte[10]));
                expectThrown(JaltClosedException.class, who + "option (type)", s::mtu);
                expectThrown(JaltClosedException.class, who + "locked sender (type)", s::lockedSender);
            }
        }
        checkEq(openSockets(), before, "closed sockets are given back");
    }

    static void timeouts(Type type) throws Exception {
        try (Pair p = pair(type, false)) {
            byte[] in = new byte[2000];
            long t0 = System.nanoTime();
            checkEq(p.rx.receive(in, 0, in.length, Duration.ofMillis(150)), 0, type + " nothing within 150 ms: 0");
            long waited = (System.nanoTime() - t0) / 1_000_000;
            check(waited >= 140 && waited < 3000, type + " the time-out took about 150 ms (" + waited + " ms)");
            ByteBuffer b = ByteBuffer.allocate(100);
            checkEq(p.rx.receive(b, Duration.ZERO), 0, type + " a zero time-out returns at once");
            checkEq(b.position(), 0, type + " and leaves the buffer as it was");

            // The socket stays usable; the message that the timed-out receive
            // takes in later reaches the next receive. (Every message here
            // fits one packet, so JALT_UR delivers it whole too.)
            byte[] first = message(1000, 11);
            p.tx.send(first);
            Future<Integer> plain = threads.submit(() -> p.rx.receive(in));
            try {
                checkEq(plain.get(5, TimeUnit.SECONDS), 1000,
                        type + " after the time-outs a plain receive gets the next message");
            } catch (TimeoutException e) {
                check(false, type + " after the time-outs a plain receive gets the next message");
                return;
            }
            check(Arrays.equals(Arrays.copyOf(in, 1000), first), type + " and it is intact");
            byte[] second = message(900, 12);
            p.tx.send(second);
            checkEq(p.rx.receive(in, Duration.ofSeconds(5)), 900, type + " a timed receive gets one");
            check(Arrays.equals(Arrays.copyOf(in, 900), second), type + " intact");

            // An interrupt ends a timed receive early, as a time-out, and stays set.
            Thread self = Thread.currentThread();
            Future<?> interrupter = threads.submit(() -> {
                Thread.sleep(100);
                self.interrupt();
                return null;
            });
            t0 = System.nanoTime();
            int n = p.rx.receive(in, 0, in.length, Duration.ofSeconds(20));
            waited = (System.nanoTime() - t0) / 1_000_000;
            boolean flagged = Thread.interrupted();
            interrupter.get(5, TimeUnit.SECONDS);
            check(n == 0 && flagged && waited < 10_000,
                    type + " an interrupt ends a timed receive with 0 and stays set (" + waited + " ms)");
            byte[] third = message(700, 13);
            p.tx.send(third);
            checkEq(p.rx.receive(in, 0, in.length, Duration.ofSeconds(5)), 700, type + " usable after the interrupt");
            check(Arrays.equals(Arrays.copyOf(in, 700), third), type + " intact");
        }
    }

    /** A blocked receive (timed or not) is woken by close from another thread. */
    static void closeWakes(Type type, boolean timed) throws Exception {
        String what = type + (timed ? " timed receive" : " receive");
        Pair p = pair(type, false);
        AtomicBoolean started = new AtomicBoolean();
        Future<Integer> f = threads.submit(() -> {
            started.set(true);
            try {
                byte[] in = new byte[100];
                return timed ? p.rx.receive(in, 0, 100, Duration.ofSeconds(60)) : p.rx.receive(in);
            } catch (JaltClosedException e) {
                return -e.errorNumber();
            } catch (JaltException e) {
                return -1;
            }
        });
        Thread.sleep(300);
        check(started.get() && !f.isDone(), what + " blocks while nothing arrives");
        Future<?> closing = threads.submit(() -> {
            p.rx.close();
            return null;
        });
        try {
            checkEq(f.get(5, TimeUnit.SECONDS), -10038, what + " woken by close in another thread: WSAENOTSOCK");
            closing.get(5, TimeUnit.SECONDS);
            check(true, what + ": close returned");
        } catch (TimeoutException e) {
            check(false, what + " woken by close within 5 s");
        }
        p.tx.close();
    }

    /** Close after a time-out left a receive running in the background. */
    static void closeAfterTimeout() throws Exception {
        Pair p = pair(Type.LR, false);
        checkEq(p.rx.receive(new byte[10], 0, 10, Duration.ofMillis(50)), 0, "a receive timed out");
        Future<?> closing = threads.submit(() -> {
            p.close();
            return null;
        });
        try {
            closing.get(5, TimeUnit.SECONDS);
            check(true, "close returns with a receive left waiting by a time-out");
        } catch (TimeoutException e) {
            check(false, "close returns with a receive left waiting by a time-out");
        }
    }

    /** One thread sends, one receives, one sets options and reads statistics, all at once. */
    static void concurrent() throws Exception {
        final int count = 200, size = 1200;
        try (Pair p = pair(Type.LR, false)) {
            // Paced, so that a receiver slowed by a busy machine does not
            // overflow its buffer: 240 kB take about 0.2 s.
            p.tx.setRate(2_000_000);
            p.rx.setReceiveBufferSize(4 << 20);
            AtomicBoolean done = new AtomicBoolean();
            Future<Integer> receiver = threads.submit(() -> {
                byte[] in = new byte[size];
                int good = 0;
                for (int i = 0; i < count; i++) {
                    if (p.rx.receive(in, 0, size, Duration.ofSeconds(5)) != size) break;
                    if (Arrays.equals(in, message(size, i))) good++;
                }
                return good;
            });
            Future<Integer> fiddler = threads.submit(() -> {
                int rounds = 0;
                while (!done.get()) {
                    p.tx.setTtl(1 + rounds % 8);
                    p.rx.setMtu(1400 + rounds % 100);
                    p.tx.statistics();
                    p.rx.ttl();
                    rounds++;
                }
                return rounds;
            });
            Thread.sleep(50);
            for (int i = 0; i < count; i++) p.tx.send(message(size, i));
            checkEq(receiver.get(30, TimeUnit.SECONDS), count, "concurrent: every message arrived intact, in order");
            done.set(true);
            check(fiddler.get(5, TimeUnit.SECONDS) > 0, "concurrent: options and statistics changed meanwhile");
        }
    }

    /** A receiver hears a sender of the other type: nothing delivered, the packets counted as unfit. */
    static void mismatch() throws Exception {
        InetAddress g = group();
        int port = nextPort++;
        try (JaltSocket rx = JaltSocket.receiver(Type.LR, g, port);
             JaltSocket tx = JaltSocket.sender(Type.UR, new InetSocketAddress(g, port))) {
            checkEq(rx.unfitPackets(), 0, "no unfit packets yet");
            for (int i = 0; i < 5; i++) tx.send(message(100, i));
            checkEq(rx.receive(new byte[200], 0, 200, Duration.ofMillis(300)), 0,
                    "a JALT_LR receiver delivers nothing of a JALT_UR sender");
            long deadline = System.nanoTime() + 5_000_000_000L;
            while (rx.unfitPackets() < 5 && System.nanoTime() < deadline) Thread.sleep(10);
            checkEq(rx.unfitPackets(), 5, "and counts its 5 packets as unfit");
            checkEq(rx.kernelDrops(), 0, "the kernel dropped nothing");
        }
    }

    /**
     * A timed-out receive consumes nothing, whatever its room: the next
     * receive gets the next message whole (a receive left running in the
     * background by a time-out once took it with the old call's room).
     */
    static void timeoutConsumesNothing(Type type) throws Exception {
        try (Pair p = pair(type, false)) {
            for (int round = 0; round < 3; round++) {
                checkEq(p.rx.receive(new byte[10], Duration.ofMillis(50)), 0, type + " a 10-byte receive timed out");
                byte[] out = message(1000, 20 + round);
                p.tx.send(out);
                byte[] in = new byte[2000];
                checkEq(p.rx.receive(in, Duration.ofSeconds(5)), 1000, type + " the next receive gets 1000 bytes");
                check(Arrays.equals(Arrays.copyOf(in, 1000), out), type + " whole and intact");
            }
            // The socket's own receive time-out, for receives without one.
            p.rx.setReceiveTimeout(Duration.ofMillis(100));
            long t0 = System.nanoTime();
            checkEq(p.rx.receive(new byte[100]), 0, type + " the socket's receive time-out: 0");
            long waited = (System.nanoTime() - t0) / 1_000_000;
            check(waited >= 90 && waited < 5000, type + " after about 100 ms (" + waited + " ms)");
            p.rx.setReceiveTimeout(Duration.ZERO);
            byte[] out = message(500, 30);
            p.tx.send(out);
            byte[] in = new byte[600];
            checkEq(p.rx.receive(in), 500, type + " and the message after it whole");
            // A time-out too long to count in nanoseconds waits as for ever,
            // and is still ended by a message.
            Future<Integer> longWait = threads.submit(() -> p.rx.receive(in, Duration.ofSeconds(Long.MAX_VALUE)));
            Thread.sleep(100);
            p.tx.send(out);
            checkEq(longWait.get(5, TimeUnit.SECONDS), 500, type + " a receive with the longest time-out gets a message");
        }
    }

    /**
     * An interrupt ends a receive without a time-out, as it ends a blocked
     * NIO channel operation, and cancel() ends one from another thread; both
     * consume nothing and leave the socket open.
     */
    static void interruptAndCancel(Type type) throws Exception {
        try (Pair p = pair(type, false)) {
            record Ending(String what, boolean byInterrupt) {}
            for (Ending how : new Ending[] {new Ending("an interrupt", true), new Ending("cancel()", false)}) {
                AtomicBoolean flagged = new AtomicBoolean();
                AtomicInteger threw = new AtomicInteger(); // 1: by interrupt, 2: by cancel
                Thread[] receiving = new Thread[1];
                Future<?> f = threads.submit(() -> {
                    receiving[0] = Thread.currentThread();
                    try {
                        p.rx.receive(new byte[100]);
                    } catch (JaltCancelledException e) {
                        threw.set(e.byInterrupt() ? 1 : 2);
                        check(e.errorNumber() == JaltException.WSAEINTR, type + " " + how.what + ": " + e.getMessage());
                    } catch (JaltException e) {
                        check(false, type + " " + how.what + ": " + e);
                    }
                    flagged.set(Thread.interrupted());
                    return null;
                });
                Thread.sleep(200);
                check(!f.isDone(), type + " a receive without a time-out blocks");
                if (how.byInterrupt) receiving[0].interrupt();
                else p.rx.cancel();
                try {
                    f.get(5, TimeUnit.SECONDS);
                } catch (TimeoutException e) {
                    check(false, type + " " + how.what + " ends a blocked receive within 5 s");
                    p.rx.close(); // wakes it, so that the case ends
                    return;
                }
                checkEq(threw.get(), how.byInterrupt ? 1 : 2, type + " " + how.what + ": JaltCancelledException says why");
                check(flagged.get() == how.byInterrupt, type + " " + how.what + ": the interrupt status is as it was set");
                check(!p.rx.isClosed(), type + " " + how.what + ": the socket stays open");
                byte[] out = message(800, 40);
                p.tx.send(out);
                byte[] in = new byte[1000];
                checkEq(p.rx.receive(in, Duration.ofSeconds(5)), 800, type + " after " + how.what + " the next message whole");
            }
            // A cancel reaches only the receives in progress.
            p.rx.cancel();
            p.tx.send(message(10, 41));
            checkEq(p.rx.receive(new byte[100]), 10, type + " a receive after cancel() is not cancelled");
        }
    }

    /** Each call's exception carries its own error number, whatever other threads' calls fail with. */
    static void ownErrors() throws Exception {
        try (Pair p = pair(Type.LR, false)) {
            final int rounds = 10_000;
            AtomicInteger wrong = new AtomicInteger();
            Future<?> a = threads.submit(() -> {
                for (int i = 0; i < rounds; i++) {
                    try {
                        p.tx.send(new byte[70_000]);
                    } catch (JaltException e) {
                        if (e.errorNumber() != JaltException.WSAEMSGSIZE) wrong.incrementAndGet();
                    }
                }
                return null;
            });
            Future<?> b = threads.submit(() -> {
                for (int i = 0; i < rounds; i++) {
                    try {
                        p.rx.setTtl(300); // refused by the system: EINVAL
                    } catch (JaltException e) {
                        if (e.errorNumber() != 22) wrong.incrementAndGet();
                    }
                }
                return null;
            });
            a.get(60, TimeUnit.SECONDS);
            b.get(60, TimeUnit.SECONDS);
            checkEq(wrong.get(), 0, "of 2 x " + rounds + " failures in two threads at once, none carries the other's number");
        }
    }

    /** A receiver locks onto its sender: its address and the stream id it adopted. */
    static void lockedSender(Type type) throws Exception {
        InetAddress g = group();
        int port = nextPort++, from = nextPort++;
        try (JaltSocket rx = JaltSocket.receiver(type, g, port);
             JaltSocket tx = JaltSocket.sender(type, new InetSocketAddress("127.0.0.1", from),
                     new InetSocketAddress(g, port))) {
            check(rx.lockedSender().isEmpty(), type + " no sender locked before a packet");
            check(rx.streamId().isEmpty(), type + " no stream id before a packet");
            tx.send(message(100, 50));
            checkEq(rx.receive(new byte[200], Duration.ofSeconds(5)), 100, type + " a message arrives");
            Optional<InetSocketAddress> locked = rx.lockedSender();
            check(locked.equals(Optional.of(new InetSocketAddress("127.0.0.1", from))),
                    type + " locked onto 127.0.0.1:" + from + " (" + locked + ")");
            OptionalInt id = rx.streamId();
            check(id.isPresent() && id.getAsInt() >= 0 && id.getAsInt() <= 0xFFFF, type + " stream id " + id);
        }
    }

    /** Several senders to one receiver: each message is named after its sender, each sender is listed. */
    static void severalSenders(Type type) throws Exception {
        InetAddress g = group();
        int port = nextPort++, a = nextPort++, b = nextPort++;
        try (JaltSocket rx = JaltSocket.receiver(type, g, port);
             JaltSocket ta = JaltSocket.sender(type, new InetSocketAddress("127.0.0.1", a), new InetSocketAddress(g, port));
             JaltSocket tb = JaltSocket.sender(type, new InetSocketAddress("127.0.0.1", b), new InetSocketAddress(g, port))) {
            checkEq(rx.maxSenders(), 1, type + " one sender by default");
            expectError(JaltException.WSAEINVAL, "WSAEINVAL", type + " no slots", () -> rx.setMaxSenders(0));
            rx.setMaxSenders(2);
            checkEq(rx.maxSenders(), 2, type + " two senders");
            ta.send(message(100, 1));
            tb.send(message(200, 2));
            java.util.Map<Integer, Integer> sizeByPort = new java.util.TreeMap<>();
            for (int i = 0; i < 2; i++) {
                JaltReceived r = rx.receiveFrom(new byte[300], 0, 300, Duration.ofSeconds(5));
                check(r.sender() != null, type + " message " + i + " names its sender");
                if (r.sender() == null) return;
                check(r.sender().address().getAddress().equals(InetAddress.getByName("127.0.0.1")),
                        type + " sender address " + r.sender().address());
                sizeByPort.put(r.sender().address().getPort(), r.length());
            }
            check(sizeByPort.equals(java.util.Map.of(a, 100, b, 200)), type + " each sender's own message " + sizeByPort);
            java.util.List<JaltSenderStatistics> st = rx.senderStatistics();
            checkEq(st.size(), 2, type + " two senders listed");
            for (JaltSenderStatistics s : st)
                checkEq(s.messages(), 1, type + " one message from " + s.sender().address());
            checkEq(rx.refusedSenders(), 0, type + " none refused");
            JaltReceived none = rx.receiveFrom(new byte[300], 0, 300, Duration.ofMillis(50));
            check(none.length() == 0 && none.sender() == null, type + " nothing in time: no sender");
        }
    }

    /** The secure mode: a key holder's messages arrive; another key's are rejected and counted. */
    static void secure(Type type) throws Exception {
        byte[] key = message(32, 60), other = message(32, 61);
        for (Security mode : new Security[] {Security.AUTHENTICATE, Security.ENCRYPT}) {
            try (Pair p = pair(type, false)) {
                p.tx.setGroupKey(key).setSecurity(mode);
                p.rx.setGroupKey(key).setSecurity(mode);
                byte[] out = message(1000, 62);
                p.tx.send(out);
                byte[] in = new byte[2000];
                checkEq(p.rx.receive(in, Duration.ofSeconds(5)), 1000, type + " " + mode + ": delivered");
                check(Arrays.equals(Arrays.copyOf(in, 1000), out), type + " " + mode + ": intact");
                JaltSecurityStatistics tx = p.tx.securityStatistics(), rx = p.rx.securityStatistics();
                // JALT_LR (4, 3): the four data packets verify; the block is then
                // decided and its three redundancy packets are dropped unverified.
                long verified = type == Type.LR ? tx.sent() * 4 / 7 : tx.sent();
                check(tx.sent() > 0 && rx.accepted() == verified && rx.rejected() == 0,
                        type + " " + mode + ": sealed and accepted (" + tx + ", " + rx + ")");

                p.rx.setGroupKey(other);
                p.tx.send(out);
                checkEq(p.rx.receive(in, Duration.ofMillis(300)), 0, type + " " + mode + ": another key's message is not delivered");
                JaltSecurityStatistics r = p.rx.securityStatistics();
                check(r.rejectedTag() > 0 && r.rejected() == r.rejectedTag(), type + " " + mode + ": counted as failing verification (" + r + ")");
                p.rx.resetSecurityStatistics();
                checkEq(p.rx.securityStatistics().rejected(), 0, type + " " + mode + ": counters reset");

                p.rx.setSecurity(Security.OFF);
                p.tx.send(out);
                checkEq(p.rx.receive(in, Duration.ofMillis(300)), 0, type + " " + mode + ": nothing delivered without the mode");
                r = p.rx.securityStatistics();
                check(r.otherMode() > 0, type + " " + mode + ": secured packets to a socket without the mode are counted (" + r + ")");
            }
        }
    }

    /** Every descriptor that is a socket or an event counter: what a jalt socket holds. */
    static long socketDescriptors() throws Exception {
        try (Stream<Path> s = Files.list(Path.of("/proc/self/fd"))) {
            return s.filter(fd -> {
                try {
                    String t = Files.readSymbolicLink(fd).toString();
                    return t.startsWith("socket:") || t.startsWith("anon_inode:");
                } catch (Exception e) {
                    return false;
                }
            }).count();
        }
    }

    /** Receivers that are never closed give their descriptors back once collected. */
    static void unclosedAreCollected() throws Exception {
        final int count = 200;
        InetAddress g = group();
        int port = nextPort++;
        long before = socketDescriptors();
        for (int i = 0; i < count; i++) JaltSocket.receiver(Type.LR, g, port + 0); // never closed
        long open = socketDescriptors();
        check(open >= before + count, "200 unclosed receivers hold descriptors (" + before + ", then " + open + ")");
        long now = open;
        for (int i = 0; i < 200 && now > before; i++) {
            System.gc();
            Thread.sleep(50);
            now = socketDescriptors();
        }
        checkEq(now, before, "after collection every descriptor is back");
    }

    static void bothApisInTheJar() {
        try {
            Class.forName("JALTSocket");
            check(true, "the jar holds JALTSocket beside org.jalt");
        } catch (ClassNotFoundException e) {
            check(false, "the jar holds JALTSocket beside org.jalt");
        }
    }

    interface Case {
        void run() throws Exception;
    }

    static void run(String name, Case c) {
        try {
            c.run();
        } catch (Throwable e) {
            check(false, name + " ended by " + e);
            e.printStackTrace(System.out);
        }
    }

    public static void main(String[] args) {
        for (Type t : Type.values()) {
            run("transfer " + t, () -> transfer(t));
            run("options " + t, () -> options(t));
            run("time-outs " + t, () -> timeouts(t));
            run("close wakes " + t, () -> closeWakes(t, false));
            run("close wakes timed " + t, () -> closeWakes(t, true));
            run("a time-out consumes nothing " + t, () -> timeoutConsumesNothing(t));
            run("interrupt and cancel " + t, () -> interruptAndCancel(t));
            run("locked sender " + t, () -> lockedSender(t));
            run("secure mode " + t, () -> secure(t));
            run("several senders " + t, () -> severalSenders(t));
        }
        run("each call's own error", JaltSocketTest::ownErrors);
        run("unclosed sockets are collected", JaltSocketTest::unclosedAreCollected);
        run("errors", JaltSocketTest::errors);
        run("close after a time-out", JaltSocketTest::closeAfterTimeout);
        run("concurrent", JaltSocketTest::concurrent);
        run("type mismatch", JaltSocketTest::mismatch);
        bothApisInTheJar();
        System.out.println(failures == 0 ? "all checks passed" : failures + " check(s) failed");
        System.exit(failures == 0 ? 0 : 1);
    }
}
