package org.example.app;

import java.lang.reflect.Method;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.stream.Stream;

import org.jalt.JaltException;
import org.jalt.JaltSocket;
import org.jalt.JaltSocket.Type;

/**
 * org.jalt in a process where the legacy JALTSocket shuts the library down
 * after a failed join: calls of open JaltSockets then fail with
 * WSANOTINITIALISED (10093) as exceptions, close still gives their sockets
 * back, and the next factory call starts the library again. JALTSocket
 * prints its failure, so this runs apart from the silent test. Exits with 1
 * when a check fails.
 */
public class BesideLegacyTest {
    static int failures = 0;

    static void check(boolean ok, String what) {
        if (!ok) failures++;
        System.out.println((ok ? "ok   " : "FAIL ") + what);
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

    /** A legacy socket whose join fails (group 0.0.0.0), so that it calls JALT_Cleanup. */
    static void legacyFailedJoin() throws Exception {
        Class<?> c = Class.forName("JALTSocket");
        Object legacy = c.getConstructor(String.class, int.class, String.class, int.class)
                .newInstance("127.0.0.1", 0, "0.0.0.0", 0);
        c.getMethod("JALTSocketCreate", int.class).invoke(legacy, 1);
        c.getMethod("JALTSocketBind").invoke(legacy);
        Method join = c.getMethod("JALTSocketJoin");
        check((int) join.invoke(legacy) == -1, "the legacy join fails");
        c.getMethod("JALTSocketClose").invoke(legacy);
    }

    public static void main(String[] args) throws Exception {
        int port = 20000 + (int) (ProcessHandle.current().pid() % 20000);
        InetAddress group = InetAddress.getByName("239.74.2.1"); // used by this test alone
        JaltSocket rx = JaltSocket.receiver(Type.LR, group, port);
        JaltSocket tx = JaltSocket.sender(Type.LR, new InetSocketAddress(group, port));
        legacyFailedJoin();
        try {
            tx.send(new byte[10]);
            check(false, "a send after the shut-down fails");
        } catch (JaltException e) {
            check(e.errorNumber() == 10093 && e.symbol().equals("WSANOTINITIALISED"),
                    "a send after the shut-down: " + e.getMessage());
        }
        // (The legacy socket's own close failed: the library was down.)
        long open = openSockets();
        rx.close();
        tx.close();
        long after = openSockets();
        check(after == open - 2, "close gives both sockets back after the shut-down (" + open + " sockets, then "
                + after + ")");

        try (JaltSocket rx2 = JaltSocket.receiver(Type.LR, group, port + 1);
             JaltSocket tx2 = JaltSocket.sender(Type.LR, new InetSocketAddress(group, port + 1))) {
            tx2.send("again".getBytes());
            byte[] in = new byte[100];
            check(rx2.receive(in, 0, 100, Duration.ofSeconds(5)) == 5, "the next factory call starts the library again");
        }
        System.out.println(failures == 0 ? "all checks passed" : failures + " check(s) failed");
        System.exit(failures == 0 ? 0 : 1);
    }
}
