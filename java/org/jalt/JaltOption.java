package org.jalt;

/**
 * The options of {@code jalt.h} (level {@code MC_LEVEL}) that this package
 * offers, each with its number, its name in {@code jalt.h} and the methods
 * of {@link JaltSocket} that set and read it. This is the package's one
 * option table: the methods use it for the numbers and for the names in
 * their exceptions ("mc_setsockopt(MC_OPT_MTU)").
 *
 * <p>Not offered: {@code MC_OPT_RESERVED5} to {@code MC_OPT_RESERVED7},
 * which the library accepts and ignores. {@link #THREAD_ERROR} is read by
 * the package itself, for the error number of each exception.
 */
public enum JaltOption {
    /** Multicast time-to-live (IPv6: hop limit) of sent datagrams. */
    MULTICAST_TTL(0, 4, "setTtl", "ttl"),
    /** Packet size limit in bytes, header included. */
    MTU(1, 2, "setMtu", "mtu"),
    /** Sending rate in bytes per second; read back as the library stores it. */
    RATE(2, 4, "setRate", "storedRate"),
    /** k, data packets per JALT_LR block. */
    DATA_SIZE(3, 2, "setBlock", "dataPackets"),
    /** m, redundancy packets per JALT_LR block. */
    FEC_SIZE(4, 2, "setBlock", "redundancyPackets"),
    /** The process-wide counters; set: reset. */
    STATISTICS(8, 84, "resetStatistics", "statistics"),
    /** Receive buffer of the underlying UDP socket. */
    RCVBUF(9, 4, "setReceiveBufferSize", "receiveBufferSize"),
    /** Send buffer of the underlying UDP socket. */
    SNDBUF(10, 4, "setSendBufferSize", "sendBufferSize"),
    /** Milliseconds of silence after which a receiver gives its sender up. */
    SENDER_TIMEOUT(11, 4, "setSenderTimeout", "senderTimeout"),
    /** The sender a receiver is locked onto (read only). */
    LOCKED_SENDER(12, 28, null, "lockedSender"),
    /** The locked sender's stream id (read only). */
    STREAM_ID(13, 2, null, "streamId"),
    /** The group's 32-byte key of the secure mode (set only). */
    GROUP_KEY(14, 32, "setGroupKey", null),
    /** The secure mode: off, authenticate, or authenticate and encrypt. */
    SECURITY(15, 1, "setSecurity", "security"),
    /** The secure mode's counters of one socket; set: reset. */
    SECURITY_STATS(16, 32, "resetSecurityStatistics", "securityStatistics"),
    /** Datagrams the kernel dropped for a full receive buffer (read only). */
    KERNEL_DROPS(17, 4, null, "kernelDrops"),
    /** Datagrams received that do not fit the socket (read only). */
    UNFIT_PACKETS(18, 4, null, "unfitPackets"),
    /**
     * How long a receive waits. The receive path sets it for each wait (in
     * slices, so that interrupts and cancels are seen); a socket's own
     * time-out for receives without one is {@link JaltSocket#setReceiveTimeout}.
     */
    RECV_TIMEOUT(19, 4, "setReceiveTimeout", "receiveTimeout"),
    /** How many senders a receiver takes at once; 1 locks onto one. */
    MAX_SENDERS(20, 4, "setMaxSenders", "maxSenders"),
    /**
     * The calling thread's own error number of its last failed call (read
     * only): every {@link JaltException} carries the number read from it.
     */
    THREAD_ERROR(21, 4, null, null),
    /** Microseconds a one-packet JALT_UR message may wait to leave with the next ones. */
    SEND_BATCH(22, 4, "setSendBatch", "sendBatch"),
    /** One record per live sender of a receiver that takes several (read only). */
    SENDER_STATS(23, 56, null, "senderStatistics"),
    /** Datagrams of new senders refused while every slot held a live one (read only). */
    REFUSED_SENDERS(24, 4, null, "refusedSenders");

    private final int number;
    private final int size;
    private final String setter;
    private final String getter;

    JaltOption(int number, int size, String setter, String getter) {
        this.number = number;
        this.size = size;
        this.setter = setter;
        this.getter = getter;
    }

    /**
     * The option's number in {@code jalt.h}.
     *
     * @return the number, for example 1 for {@code MC_OPT_MTU}
     */
    public int number() {
        return number;
    }

    /**
     * The size of the option's value in bytes, as the library takes it.
     *
     * @return 1, 2 or 4 for an integer, more for a block
     */
    public int size() {
        return size;
    }

    /**
     * The option's name in {@code jalt.h}.
     *
     * @return for example "MC_OPT_MTU"
     */
    public String macro() {
        return "MC_OPT_" + name();
    }

    /**
     * The method of {@link JaltSocket} that sets (or resets) the option.
     *
     * @return its name, or null for an option that is only read
     */
    public String setter() {
        return setter;
    }

    /**
     * The method of {@link JaltSocket} that reads the option.
     *
     * @return its name, or null for an option that is only set
     */
    public String getter() {
        return getter;
    }
}
