package org.jalt;

import java.io.IOException;

/**
 * A failed call of the jalt library: the library's error number, its symbol
 * and the call that failed.
 *
 * <p>The numbers are those of {@code jalt.h}: Windows Sockets numbers such
 * as 10040 ({@code "WSAEMSGSIZE"}, a message too large) or 10038
 * ({@code "WSAENOTSOCK"}, a closed socket or a call its state does not
 * allow), and the operating system's errno values, stored unchanged, for a
 * refusal of the socket layer (for example 22, {@code "EINVAL"}).
 * A closed socket and a cancelled receive have subclasses of their own,
 * {@link JaltClosedException} and {@link JaltCancelledException}.
 */
public class JaltException extends IOException {
    private static final long serialVersionUID = 1L;

    // Windows Sockets numbers of the library that callers commonly test for.
    /** A blocking receive was cancelled (10004). */
    public static final int WSAEINTR = 10004;
    /** Bad address, too short a length, value out of range (10014). */
    public static final int WSAEFAULT = 10014;
    /** Bad level, option, buffer or length (10022). */
    public static final int WSAEINVAL = 10022;
    /** Not a protocol socket, or a call its state does not allow; a closed socket (10038). */
    public static final int WSAENOTSOCK = 10038;
    /** Message or packet too large (10040). */
    public static final int WSAEMSGSIZE = 10040;
    /** Socket type neither JALT_UR nor JALT_LR (10041). */
    public static final int WSAEPROTOTYPE = 10041;
    /** An option that cannot be read, such as the group key (10042). */
    public static final int WSAENOPROTOOPT = 10042;
    /** Address family not supported, or not the socket's (10047). */
    public static final int WSAEAFNOSUPPORT = 10047;
    /** Out of memory (10055). */
    public static final int WSAENOBUFS = 10055;
    /** Data left over on a socket that is not a sender (10057). */
    public static final int WSAENOTCONN = 10057;
    /** Timed out (10060). */
    public static final int WSAETIMEDOUT = 10060;
    /** Version not supported (10092). */
    public static final int WSAVERNOTSUPPORTED = 10092;
    /** The library is not started (10093). */
    public static final int WSANOTINITIALISED = 10093;

    /** The library's error number, or an errno value. */
    private final int errorNumber;
    /** The number's symbol. */
    private final String symbol;
    /** The call that failed. */
    private final String operation;

    /**
     * An exception for error number {@code errorNumber} of the library call
     * {@code operation}.
     *
     * @param operation the call that failed, for example "mc_send"
     * @param errorNumber the library's error number, or an errno value
     */
    public JaltException(String operation, int errorNumber) {
        this(operation, errorNumber, null);
    }

    /**
     * As {@link #JaltException(String, int)}, with a detail that replaces the
     * number's description.
     *
     * @param operation the call that failed, for example "mc_send"
     * @param errorNumber the library's error number, or an errno value
     * @param detail the description, or null for the number's own
     */
    public JaltException(String operation, int errorNumber, String detail) {
        this(operation, errorNumber, Native.errorSymbol(errorNumber),
                detail != null ? detail : Native.errorText(errorNumber));
    }

    private JaltException(String operation, int errorNumber, String symbol, String text) {
        super(operation + ": " + symbol + " (" + errorNumber + ")" + (text.isEmpty() ? "" : ", " + text));
        this.errorNumber = errorNumber;
        this.symbol = symbol;
        this.operation = operation;
    }

    /**
     * The error number.
     *
     * @return a Windows Sockets number of the library, or an errno value
     */
    public int errorNumber() {
        return errorNumber;
    }

    /**
     * The number's symbol.
     *
     * @return "WSAEMSGSIZE", "WSAENOTSOCK", "EINVAL", ...
     */
    public String symbol() {
        return symbol;
    }

    /**
     * The call that failed.
     *
     * @return for example "mc_send" or "mc_setsockopt(MC_OPT_MTU)"
     */
    public String operation() {
        return operation;
    }
}
