package org.jalt;

/**
 * The secure mode's counters of one socket, read by
 * {@link JaltSocket#securityStatistics()}. Each is an unsigned 32-bit count
 * held in a long; the names are those of the fields of
 * {@code JALT_SECURITY_STATS} in {@code jalt.h}.
 *
 * @param sent packets sealed and sent
 * @param accepted secured packets that verified and were taken
 * @param rejected the sum of the four rejected counters below
 * @param rejectedUnsecured packets not secured, or secured in the other mode
 * @param rejectedTag packets that failed verification: altered, truncated, another key
 * @param rejectedSession verified packets of a session the locked sender is not in
 * @param rejectedReplay verified packets that are replays: a session outside the window or older
 *        than one taken from the sender, or the first packet of the pinned session again
 * @param otherMode secured packets of another mode than the socket's (with the mode off, every
 *        secured packet; else the other mode's, also counted in rejectedUnsecured)
 */
public record JaltSecurityStatistics(
        long sent,
        long accepted,
        long rejected,
        long rejectedUnsecured,
        long rejectedTag,
        long rejectedSession,
        long rejectedReplay,
        long otherMode) {

    /** The number of 32-bit counters of {@code JALT_SECURITY_STATS}. */
    static final int COUNTERS = 8;

    /** From the 8 counters in the order of {@code JALT_SECURITY_STATS}. */
    static JaltSecurityStatistics of(int[] c) {
        return new JaltSecurityStatistics(u(c[0]), u(c[1]), u(c[2]), u(c[3]), u(c[4]), u(c[5]), u(c[6]), u(c[7]));
    }

    private static long u(int v) {
        return Integer.toUnsignedLong(v);
    }
}
