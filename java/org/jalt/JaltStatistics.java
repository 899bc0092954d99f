package org.jalt;

/**
 * The library's counters, read by {@link JaltSocket#statistics()}. They are
 * process-wide: every socket of the process counts into the same set, and
 * opening a socket sets them all to zero. Each is an unsigned 32-bit count
 * (it wraps at 2^32), held in a long. The names are those of the fields of
 * {@code JALT_STATS} in {@code jalt.h}.
 *
 * @param dataSent datagrams sent
 * @param ctrlSent control-packet send calls
 * @param protoDataSent messages sent
 * @param dataReceived packets taken in, plus packets repaired
 * @param staleDropped late packets discarded
 * @param ctrlReceived control packets received
 * @param protoDataReceived receive calls that delivered data
 * @param protoDataDropped JALT_UR: packets lost; JALT_LR: blocks given up
 * @param badChecksum datagrams with a bad header checksum
 * @param protoDataCorrected JALT_LR: packets rebuilt or found missing in repairable blocks
 * @param udpDataSent datagrams sent (equals dataSent)
 * @param udpDataReceived data and redundancy packets taken in
 * @param udpDataDropped JALT_UR: packets lost; JALT_LR: k + m per block given up
 * @param maxLoss the largest loss seen
 */
public record JaltStatistics(
        long dataSent,
        long ctrlSent,
        long protoDataSent,
        long dataReceived,
        long staleDropped,
        long ctrlReceived,
        long protoDataReceived,
        long protoDataDropped,
        long badChecksum,
        long protoDataCorrected,
        long udpDataSent,
        long udpDataReceived,
        long udpDataDropped,
        long maxLoss) {

    /** The number of 32-bit counters of {@code JALT_STATS}. */
    static final int COUNTERS = 21;

    /** From the 21 counters in the order of {@code JALT_STATS}; reserved ones are skipped. */
    static JaltStatistics of(int[] c) {
        return new JaltStatistics(u(c[0]), u(c[1]), u(c[4]), u(c[5]), u(c[6]), u(c[7]), u(c[9]),
                u(c[10]), u(c[12]), u(c[13]), u(c[15]), u(c[16]), u(c[17]), u(c[20]));
    }

    private static long u(int v) {
        return Integer.toUnsignedLong(v);
    }
}
