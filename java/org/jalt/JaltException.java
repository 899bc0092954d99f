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
 */
public class JaltException extends IOException {
    private static final long serialVersionUID = 1L;

    /** Windows Sockets numbers of the library that callers commonly test for. */
    public static final int WSAEINTR = 10004;
    public static final int WSAEFAULT = 10014;
    public static final int WSAEINVAL = 10022;
    public static final int WSAENOTSOCK = 10038;
    public static final int WSAEMSGSIZE = 10040;
    public static final int WSAEPROTOTYPE = 10041;
    public static final int WSAEAFNOSUPPORT = 10047;
    public static final int WSAENOBUFS = 10055;
    public static final int WSAENOTCONN = 10057;
    public static final int WSAETIMEDOUT = 10060;
    public static final int WSAVERNOTSUPPORTED = 10092;
    public static final int WSANOTINITIALISED = 10093;

    private final int errorNumber;
    private final String symbol;
    private final String operation;

    /**
     * An exception for error number {@code errorNumber} of the library call
     * {@code operation} (for example "mc_send").
     */
    public JaltException(String operation, int errorNumber) {
        this(operation, errorNumber, null);
    }

    /** As {@link #JaltException(String, int)}, with a detail that replaces the number's description. */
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

    /** The error number: a Windows Sockets number of the library, or an errno value. */
    public int errorNumber() {
        return errorNumber;
    }

    /** The number's symbol: "WSAEMSGSIZE", "WSAENOTSOCK", "EINVAL", ... */
    public String symbol() {
        return symbol;
    }

    /** The call that failed, for example "mc_send" or "mc_setsockopt(MC_OPT_MTU)". */
    public String operation() {
        return operation;
    }
}
