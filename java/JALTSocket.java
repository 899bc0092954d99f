/**
 * A jalt protocol socket: one-to-many message delivery over IP multicast.
 *
 * <p>A sender creates the socket, binds it to a local interface
 * ({@link #hostName}, {@link #localPort}) and connects it to a group
 * ({@link #groupAddress}, {@link #groupPort}). A receiver creates, binds and
 * joins {@link #groupAddress}. Both then send and receive whole messages.
 *
 * <p>Failures print a line on standard output and return -1 (methods without
 * a result report nothing). A failed bind, connect, join, leave, send or
 * receive also shuts the native library down for every socket of the process;
 * the next {@link #JALTSocketCreate} starts it again.
 *
 * <p>The native code lives in libjaltjava (loaded here), which uses libjalt.
 */
public class JALTSocket {
    static {
        System.loadLibrary("jaltjava");
    }

    /** Flags of {@link #JALTSocketCreate}: the socket type to open. */
    public static final int TYPE_UR = 0; // "JALT_UR": plain sequenced packets, losses skipped
    public static final int TYPE_LR = 1; // "JALT_LR": blocks with redundancy packets

    /** Local host name (or dotted address) to bind to. */
    public String hostName;
    /** Local port to bind to. */
    public int localPort;
    /** Multicast group, dotted decimal, for connect, join and leave. */
    public String groupAddress;
    /** Group port for connect. */
    public int groupPort;
    /** The native socket descriptor, set by {@link #JALTSocketCreate}. */
    public int socketId = -1;

    public JALTSocket() {}

    public JALTSocket(String hostName, int localPort, String groupAddress, int groupPort) {
        this.hostName = hostName;
        this.localPort = localPort;
        this.groupAddress = groupAddress;
        this.groupPort = groupPort;
    }

    /** Starts the library and opens a JALT_LR (flag 1) or JALT_UR (flag 0) socket. */
    public native void JALTSocketCreate(int flag);
    /** Binds to hostName:localPort. 0 or -1. */
    public native int JALTSocketBind();
    /** Makes the socket a sender to groupAddress:groupPort. 0 or -1. */
    public native int JALTSocketConnect();
    /** Makes the socket a receiver of groupAddress. 0 or -1. */
    public native int JALTSocketJoin();
    /** Leaves groupAddress; afterwards only close is allowed. 0 or -1. */
    public native int JALTSocketLeave();
    /** Sends the first min(length, data.length) bytes of data as one message. */
    public native void JALTSocketSend(byte[] data, int length);
    /** Receives at most min(length, data.length) bytes; the count or -1. Blocks. */
    public native int JALTSocketReceive(byte[] data, int length);
    /** Closes the socket. */
    public native void JALTSocketClose();
    /** Wakes a receive blocked on this socket (it returns -1); then only close is allowed. */
    public native void JALTSocketTerminate();

    /** Sending rate in bytes per second. 0 or -1. */
    public native int JALTSocketSetRate(int value);
    /** Data packets per block (JALT_LR). 0 or -1. */
    public native int JALTSocketSetData(int value);
    /** Redundancy packets per block (JALT_LR). 0 or -1. */
    public native int JALTSocketSetFec(int value);
    /** Packet size limit in bytes, at most 4096. 0 or -1. */
    public native int JALTSocketSetMTU(int value);
    /** Send buffer size of the underlying UDP socket. 0 or -1. */
    public native int JALTSocketSetSendBuffer(int value);
    /** Receive buffer size of the underlying UDP socket. 0 or -1. */
    public native int JALTSocketSetRecvBuffer(int value);

    /** The stored (scaled) rate, or -1. */
    public native int JALTSocketGetRate();
    public native int JALTSocketGetData();
    public native int JALTSocketGetFec();
    public native int JALTSocketGetMTU();
    public native int JALTSocketGetSendBuffer();
    public native int JALTSocketGetRecvBuffer();

    /** Prints the process-wide statistics; 84 (their size in bytes) or -1. */
    public native int JALTSocketPrintStat();
}
