package org.jalt;

import java.net.InetSocketAddress;

/**
 * A sender as a receiving socket tells it apart: its address and port, and
 * the stream id its packets carry.
 *
 * @param address the sender's address and port
 * @param streamId the stream id (0 to 65535)
 */
public record JaltSender(InetSocketAddress address, int streamId) {}
