package org.example.app;

import java.net.Inet6Address;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.NetworkInterface;
import java.time.Duration;
import java.util.Arrays;
import java.util.Optional;

import org.jalt.JaltException;
import org.jalt.JaltSocket;
import org.jalt.JaltSocket.Type;

/**
 * org.jalt over IPv6, between the two ends of a veth pair that the test's
 * own network namespace holds (jalt6a fd00:16::1, jalt6b fd00:16::2; see
 * ipv6_test.sh): global and link-local addresses, the latter with their
 * scope, a receiver bound to its interface or to the group, the locked
 * sender's IPv6 address, and the refusals of the library. Exits with 1 when
 * a check fails.
 */
public class Ipv6Test {
    static int failures = 0;
    static int nextPort = 20000 + (int) (ProcessHandle.current().pid() % 20000);

    static void check(boolean ok, String what) {
        if (!ok) failures++;
        System.out.println((ok ? "ok   " : "FAIL ") + what);
    }

    interface Call {
        void run() throws Exception;
    }

    static void expectError(int number, String what, Call call) {
        try {
            call.run();
            check(false, what + ": no exception, want " + number);
        } catch (JaltException e) {
            check(e.errorNumber() == number, what + ": " + e.getMessage());
        } catch (Exception e) {
            check(false, what + ": " + e);
        }
    }

    static Inet6Address linkLocal(String ifname) throws Exception {
        NetworkInterface nif = NetworkInterface.getByName(ifname);
        for (InetAddress a : java.util.Collections.list(nif.getInetAddresses()))
            if (a instanceof Inet6Address a6 && a6.isLinkLocalAddress()) return a6; // carries its scope
        throw new IllegalStateException("no link-local address on " + ifname);
    }

    static Inet6Address scoped(String address, String ifname) throws Exception {
        return Inet6Address.getByAddress(null, InetAddress.getByName(address).getAddress(),
                NetworkInterface.getByName(ifname));
    }

    /** One way of setting up an IPv6 receiver and sender. */
    record Setup(String what, InetAddress rxLocal, InetAddress group, InetAddress txLocal) {}

    static void transfer(Type type, Setup s) throws Exception {
        int port = nextPort++;
        String what = type + " " + s.what;
        try (JaltSocket rx = s.rxLocal == null
                     ? JaltSocket.receiver(type, s.group, port)
                     : JaltSocket.receiver(type, new InetSocketAddress(s.rxLocal, port), s.group);
             JaltSocket tx = JaltSocket.sender(type, new InetSocketAddress(s.txLocal, 0),
                     new InetSocketAddress(s.group, port))) {
            tx.setTtl(1);
            byte[] in = new byte[5000];
            for (int size : new int[] {1, 1400, 4000}) {
                byte[] out = new byte[size];
                for (int i = 0; i < size; i++) out[i] = (byte) (i * 7 + size);
                tx.send(out);
                int got = 0;
                while (got < size) {
                    int n = rx.receive(in, got, in.length - got, Duration.ofSeconds(5));
                    if (n <= 0) break;
                    got += n;
                }
                check(got == size && Arrays.equals(Arrays.copyOf(in, size), out), what + ": " + size + "-byte message");
            }
            Optional<InetSocketAddress> locked = rx.lockedSender();
            check(locked.isPresent() && locked.get().getAddress() instanceof Inet6Address
                    && Arrays.equals(locked.get().getAddress().getAddress(), s.txLocal.getAddress()),
                    what + ": locked onto the sender's address (" + locked + ")");
            check(rx.streamId().isPresent(), what + ": stream id adopted");
            check(tx.ttl() == 1, what + ": hop limit 1");
        }
    }

    public static void main(String[] args) throws Exception {
        InetAddress a = InetAddress.getByName("fd00:16::1"), b = InetAddress.getByName("fd00:16::2");
        Setup[] setups = {
            new Setup("global addresses, receiver on its interface", b, InetAddress.getByName("ff15::16:1"), a),
            new Setup("link-local addresses with their scope", linkLocal("jalt6b"),
                    InetAddress.getByName("ff12::16:2"), linkLocal("jalt6a")),
            new Setup("receiver bound to a scoped group", null, scoped("ff12::16:3", "jalt6b"), a),
        };
        for (Type t : Type.values())
            for (Setup s : setups) {
                try {
                    transfer(t, s);
                } catch (Exception e) {
                    check(false, t + " " + s.what + " ended by " + e);
                    e.printStackTrace(System.out);
                }
            }

        // close() from another thread wakes a blocked IPv6 receive, as for IPv4.
        for (Type t : Type.values()) {
            JaltSocket rx = JaltSocket.receiver(t, new InetSocketAddress(b, nextPort++), InetAddress.getByName("ff15::16:4"));
            java.util.concurrent.CompletableFuture<String> f = java.util.concurrent.CompletableFuture.supplyAsync(() -> {
                try {
                    return "returned " + rx.receive(new byte[100]);
                } catch (org.jalt.JaltClosedException e) {
                    return "closed";
                } catch (JaltException e) {
                    return e.toString();
                }
            });
            Thread.sleep(200);
            rx.close();
            String how;
            try {
                how = f.get(5, java.util.concurrent.TimeUnit.SECONDS);
            } catch (java.util.concurrent.TimeoutException e) {
                how = "still blocked after 5 s";
            }
            check(how.equals("closed"), t + " close wakes a blocked IPv6 receive: " + how);
        }

        int port = nextPort++;
        InetAddress group = InetAddress.getByName("ff15::16:1");
        Inet6Address bare = (Inet6Address) InetAddress.getByAddress(linkLocal("jalt6a").getAddress());
        expectError(22, "a link-local address without its scope (EINVAL)",
                () -> JaltSocket.sender(Type.LR, new InetSocketAddress(bare, 0), new InetSocketAddress(group, port)));
        expectError(99, "an address of no interface (EADDRNOTAVAIL)",
                () -> JaltSocket.sender(Type.LR, new InetSocketAddress("fd00:99::1", 0), new InetSocketAddress(group, port)));
        expectError(10047, "an IPv6 receiver of an IPv4 group (WSAEAFNOSUPPORT)",
                () -> JaltSocket.receiver(Type.LR, new InetSocketAddress(b, port), InetAddress.getByName("239.1.2.3")));
        expectError(10014, "the wildcard :: (WSAEFAULT)",
                () -> JaltSocket.receiver(Type.UR, new InetSocketAddress("::", port), group));
        System.out.println(failures == 0 ? "all checks passed" : failures + " check(s) failed");
        System.exit(failures == 0 ? 0 : 1);
    }
}
