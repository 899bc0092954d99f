package org.jalt;

/**
 * What {@link JaltSocket#receiveFrom} delivered: the message's length and
 * its sender.
 *
 * @param length the bytes delivered; 0 when no message came in time
 * @param sender the message's sender; null when no message came in time
 */
public record JaltReceived(int length, JaltSender sender) {}
