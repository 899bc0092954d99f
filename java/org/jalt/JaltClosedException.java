package org.jalt;

/**
 * A call on a {@link JaltSocket} that is closed: closed before the call, or
 * closed by another thread while the call was blocked in it (a receive
 * woken by {@link JaltSocket#close()}). The error number is
 * {@link JaltException#WSAENOTSOCK} (10038), as the library reports a closed
 * socket; catch this type to tell a closed socket from other failures, as
 * {@link java.nio.channels.ClosedChannelException} does for NIO channels.
 */
public class JaltClosedException extends JaltException {
    private static final long serialVersionUID = 1L;

    /**
     * An exception for the call {@code operation} on a closed socket.
     *
     * @param operation the call that found the socket closed, for example "mc_recv"
     */
    public JaltClosedException(String operation) {
        super(operation, WSAENOTSOCK, "the socket is closed");
    }
}
