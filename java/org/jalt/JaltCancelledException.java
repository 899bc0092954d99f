package org.jalt;

/**
 * A receive ended before a message arrived because it was cancelled: by
 * {@link JaltSocket#cancel()} from another thread, or by an interrupt of
 * the receiving thread ({@link Thread#interrupt()}) while it waited without
 * a time-out. Nothing was consumed: the socket stays open and the next
 * receive gets the next message whole. The error number is
 * {@link JaltException#WSAEINTR} (10004).
 */
public class JaltCancelledException extends JaltException {
    private static final long serialVersionUID = 1L;

    /** Whether an interrupt ended the call. */
    private final boolean interrupted;

    /**
     * An exception for the cancelled call {@code operation}.
     *
     * @param operation the call that was cancelled, for example "mc_recv"
     * @param interrupted true when an interrupt of the thread ended it, false
     *     for {@link JaltSocket#cancel()}
     */
    public JaltCancelledException(String operation, boolean interrupted) {
        super(operation, WSAEINTR, interrupted ? "interrupted" : "cancelled");
        this.interrupted = interrupted;
    }

    /**
     * Whether an interrupt of the thread ended the call (its interrupt status
     * is then still set) rather than {@link JaltSocket#cancel()}.
     *
     * @return true for an interrupt
     */
    public boolean byInterrupt() {
        return interrupted;
    }
}
