import java.util.Arrays;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * JALTSocket in a JVM: a sender and a receiver on loopback multicast for each
 * socket type, every option set and read back, the statistics printed, the
 * JNI paths for null arrays and strings and for too-long lengths, and a
 * terminate that wakes a blocked receive. Exits with 1 when a check fails.
 *
 * Runs inside a private network namespace whose only interface is lo; the
 * sockets bind to 127.0.0.1, so nothing leaves the machine.
 */
public class JALTSocketTest {
    static final String GROUP = "239.74.0.2"; // used by this test alone
    static int nextPort = 30000 + (int) (ProcessHandle.current().pid() % 20000);
    static int failures = 0;

    static final ExecutorService receivers = Executors.newCachedThreadPool(r -> {
        Thread t = new Thread(r, "receiver");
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

    static JALTSocket receiver(int flag, int port) {
        JALTSocket rx = new JALTSocket("127.0.0.1", port, GROUP, 0);
        rx.JALTSocketCreate(flag);
        check(rx.socketId >= 0, "receiver created");
        checkEq(rx.JALTSocketBind(), 0, "receiver bound to 127.0.0.1:" + port);
        checkEq(rx.JALTSocketJoin(), 0, "receiver joined " + GROUP);
        return rx;
    }

    static JALTSocket sender(int flag, int groupPort) {
        JALTSocket tx = new JALTSocket("127.0.0.1", nextPort++, GROUP, groupPort);
        tx.JALTSocketCreate(flag);
        check(tx.socketId >= 0, "sender created");
        checkEq(tx.JALTSocketBind(), 0, "sender bound to 127.0.0.1");
        checkEq(tx.JALTSocketConnect(), 0, "sender connected to " + GROUP + ":" + groupPort);
        return tx;
    }

    /** One receive, given up (with a terminate) after five seconds. */
    static int receive(JALTSocket rx, byte[] into, int length) throws Exception {
        Future<Integer> f = receivers.submit(() -> rx.JALTSocketReceive(into, length));
        try {
            return f.get(5, TimeUnit.SECONDS);
        } catch (TimeoutException e) {
            rx.JALTSocketTerminate();
            f.get(5, TimeUnit.SECONDS);
            return -2;
        }
    }

    /** The rate as the library stores it: half the amount due per 10 ms. */
    static int scaledRate(int r, boolean lr, int k, int m) {
        int s = lr ? r + (int) ((double) (m * r) / (double) k) : r;
        return (int) ((double) s * 0.01) * 50 / 100;
    }

    static void options(JALTSocket s, boolean lr, String who) {
        final int k = 6, m = 2, mtu = 1400, rate = 10_000_000, buffer = 65536;
        checkEq(s.JALTSocketSetMTU(mtu), 0, who + " set MTU");
        checkEq(s.JALTSocketGetMTU(), mtu, who + " MTU");
        checkEq(s.JALTSocketSetData(k), 0, who + " set data size");
        checkEq(s.JALTSocketGetData(), k, who + " data size");
        checkEq(s.JALTSocketSetFec(m), 0, who + " set FEC size");
        checkEq(s.JALTSocketGetFec(), m, who + " FEC size");
        checkEq(s.JALTSocketSetRate(rate), 0, who + " set rate");
        checkEq(s.JALTSocketGetRate(), scaledRate(rate, lr, k, m), who + " rate, scaled");
        checkEq(s.JALTSocketSetSendBuffer(buffer), 0, who + " set send buffer");
        check(s.JALTSocketGetSendBuffer() >= buffer, who + " send buffer at least " + buffer);
        checkEq(s.JALTSocketSetRecvBuffer(buffer), 0, who + " set receive buffer");
        check(s.JALTSocketGetRecvBuffer() >= buffer, who + " receive buffer at least " + buffer);
        // Out of range: refused with -1, the old value stands.
        checkEq(s.JALTSocketSetMTU(5000), -1, who + " MTU above 4096 refused");
        checkEq(s.JALTSocketGetMTU(), mtu, who + " MTU unchanged");
    }

    static byte[] message(int size, int seed) {
        byte[] b = new byte[size];
        for (int i = 0; i < size; i++) b[i] = (byte) (i * 31 + seed);
        return b;
    }

    /** Messages of several sizes from tx to rx; JALT_UR may deliver a message in parts. */
    static void transfer(JALTSocket tx, JALTSocket rx, boolean lr, String type) throws Exception {
        int seed = 0;
        for (int size : new int[] {1, 100, 1379, 1380, 4000, 8000}) {
            byte[] out = message(size, ++seed);
            tx.JALTSocketSend(out, out.length);
            byte[] in = new byte[size];
            int got = 0;
            byte[] part = new byte[65536];
            while (got < size) {
                int n = receive(rx, part, part.length);
                if (n <= 0 || got + n > size || (lr && n != size)) {
                    check(false, type + " message of " + size + " bytes: receive gave " + n);
                    return;
                }
                System.arraycopy(part, 0, in, got, n);
                got += n;
            }
            check(Arrays.equals(in, out), type + " message of " + size + " bytes arrived intact");
        }
    }

    static void lengthsAndNulls(JALTSocket tx, JALTSocket rx) throws Exception {
        // The length is capped at the array, both ways.
        byte[] ten = message(10, 99);
        tx.JALTSocketSend(ten, 1000);
        byte[] four = new byte[4];
        checkEq(receive(rx, four, 1000), 4, "receive into a 4-byte array with length 1000");
        check(Arrays.equals(four, Arrays.copyOf(ten, 4)), "the array holds the first 4 bytes");
        // Null arrays and strings fail without a call and without an exception.
        tx.JALTSocketSend(null, 10);
        checkEq(rx.JALTSocketReceive(null, 10), -1, "receive into null fails");
        JALTSocket blank = new JALTSocket();
        blank.JALTSocketCreate(JALTSocket.TYPE_UR);
        checkEq(blank.JALTSocketBind(), -1, "bind with a null hostName fails");
        checkEq(blank.JALTSocketJoin(), -1, "join with a null groupAddress fails");
        blank.JALTSocketClose();
        // The library is still running.
        byte[] again = message(20, 7);
        tx.JALTSocketSend(again, again.length);
        byte[] in = new byte[20];
        checkEq(receive(rx, in, in.length), 20, "a message after the failures");
        check(Arrays.equals(in, again), "and it is intact");
    }

    static void terminate(JALTSocket rx) throws Exception {
        Future<Integer> f = receivers.submit(() -> rx.JALTSocketReceive(new byte[100], 100));
        Thread.sleep(300);
        check(!f.isDone(), "receive blocks while nothing arrives");
        rx.JALTSocketTerminate();
        int r;
        try {
            r = f.get(5, TimeUnit.SECONDS);
        } catch (TimeoutException e) {
            check(false, "terminate woke the blocked receive");
            rx.JALTSocketClose();
            return;
        }
        checkEq(r, -1, "terminated receive returns -1");
    }

    public static void main(String[] args) throws Exception {
        JALTSocket[] open = new JALTSocket[4];
        int i = 0;
        JALTSocket lrRx = null, lrTx = null;
        for (int flag : new int[] {JALTSocket.TYPE_UR, JALTSocket.TYPE_LR}) {
            boolean lr = flag == JALTSocket.TYPE_LR;
            String type = lr ? "JALT_LR" : "JALT_UR";
            int port = nextPort++;
            // Every create resets the process-wide statistics: both sockets
            // first, then the traffic.
            JALTSocket rx = receiver(flag, port);
            JALTSocket tx = sender(flag, port);
            open[i++] = rx;
            open[i++] = tx;
            options(tx, lr, type + " sender");
            options(rx, lr, type + " receiver");
            transfer(tx, rx, lr, type);
            checkEq(tx.JALTSocketPrintStat(), 84, type + " statistics printed");
            if (lr) {
                lrRx = rx;
                lrTx = tx;
            }
        }
        lengthsAndNulls(lrTx, lrRx);
        // Last: the failed receive shuts the library down.
        terminate(lrRx);
        // A new socket starts the library again; then everything is closed.
        JALTSocket restart = new JALTSocket();
        restart.JALTSocketCreate(JALTSocket.TYPE_LR);
        check(restart.socketId >= 0, "create after the shut-down");
        restart.JALTSocketClose();
        for (JALTSocket s : open) s.JALTSocketClose();
        System.out.println(failures == 0 ? "all checks passed" : failures + " check(s) failed");
        System.exit(failures == 0 ? 0 : 1);
    }
}
