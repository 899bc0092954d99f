package org.example.hello;

import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.time.Duration;

import org.jalt.JaltSocket;

/** A program of a module of its own that reads org.jalt from the module path: one message over loopback. */
public class Main {
    public static void main(String[] args) throws Exception {
        if (!JaltSocket.class.getModule().isNamed() || !JaltSocket.class.getModule().getName().equals("org.jalt"))
            throw new AssertionError("org.jalt is not a named module: " + JaltSocket.class.getModule());
        InetAddress group = InetAddress.getByName("239.74.3.1");
        int port = 20000 + (int) (ProcessHandle.current().pid() % 20000);
        try (JaltSocket rx = JaltSocket.receiver(JaltSocket.Type.LR, group, port);
             JaltSocket tx = JaltSocket.sender(JaltSocket.Type.LR, new InetSocketAddress("127.0.0.1", 0),
                     new InetSocketAddress(group, port))) {
            tx.send("hello from a module".getBytes());
            byte[] in = new byte[100];
            int n = rx.receive(in, Duration.ofSeconds(5));
            System.out.println(new String(in, 0, n));
        }
    }
}
