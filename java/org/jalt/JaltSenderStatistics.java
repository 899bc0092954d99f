package org.jalt;

/**
 * One sender of a receiving socket that takes several, read by
 * {@link JaltSocket#senderStatistics()}; the names are those of the fields
 * of {@code JALT_SENDER_STATS} in {@code jalt.h}. Each count is unsigned,
 * held in a long.
 *
 * @param sender the sender
 * @param packets data and control packets taken from it
 * @param messages messages delivered
 * @param lost JALT_UR: packets lost; JALT_LR: blocks given up
 * @param stale late packets discarded
 * @param silentMillis milliseconds since its last packet taken
 * @param bytes message bytes delivered
 */
public record JaltSenderStatistics(
        JaltSender sender, long packets, long messages, long lost, long stale, long silentMillis, long bytes) {}
