/**
 * jalt for Java: one-to-many message delivery over IP multicast.
 *
 * <p>{@link org.jalt.JaltSocket} is a sender or a receiver of whole
 * messages; {@link org.jalt.JaltException} reports a failure of the library
 * with its error number and symbol; {@link org.jalt.JaltStatistics} holds
 * the library's counters. The classes call the native library
 * {@code libjaltjava} (over {@code libjalt}), which must be on
 * {@code java.library.path}.
 */
package org.jalt;
