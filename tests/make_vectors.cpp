// Writes the files of tests/vectors/: each vector's messages are sent by the
// library's sender and its datagrams captured at the platform seam; the
// library's receiver is fed them with the listed losses, and what it delivers
// and counts is written down. Run by hand after a change to the wire or the
// receive rules (see tests/vectors/README.md); the output is committed and
// checked by vectors_test.
//
//   make_vectors <directory>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "jalt.h"
#include "jalt_test.h"
#include "loopback.h"
#include "vectors.h"
#include "wire.h"

#ifdef JALT_VECTORS_FILES
#include "file_vectors.h"
#include "framing.h"
#endif

using jalt_test::Bytes;
using jalt_test::Vector;
using jalt_test::VectorFile;

namespace {

// Copies the characters as they are, without a terminator, so a payload is exactly as long as the
// string and byte counts in the notes can be checked against the literals.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Four lower-case digits with leading zeros, so 0x2a gives 002a. The buffer of 8 holds the 4
// digits and the terminator for any 16-bit value.
std::string hex16(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

// Sends, receives and writes down the results into v.
bool run(Vector &v) {
  // This is the sending half: it fills v.datagrams and leaves deliveries and counters to settle().
  // Whatever shapes the sent bytes (stream, mtu, k, m, first numbers, security, key, session) must
  // be set in v before the call.
  std::string why;
  v.datagrams.clear();
  if (!jalt_test::send_vector(v, &v.datagrams, &why)) {
    std::cerr << v.name << ": " << why << "\n";
    return false;
  }
  return true;
}

// The receiving half: it feeds the captured datagrams to the receiver and overwrites v.deliver and
// both counter maps. It needs run() to have succeeded on v, and v.lose, v.extra and v.recv_len to
// have their final values, since they decide what the receiver sees.
bool settle(Vector &v) {
  std::string why;
  jalt_test::Received r;
  if (!jalt_test::receive_vector(v, &r, &why, true)) {
    std::cerr << v.name << ": " << why << "\n";
    return false;
  }
  v.deliver = r.deliveries;
  v.stats.clear();
  // The counters are read as an array of uint32_t, and entry i is filed under name i of
  // stats_names(). This holds as long as the struct is made of uint32_t fields in the order of
  // that list; a field inserted without its name shifts the names of those after it.
  const auto *st = reinterpret_cast<const uint32_t *>(&r.stats);
  // Zero counters are left out, so a name missing from the map stands for 0 and a quiet stream has
  // few entries.
  for (size_t i = 0; i < jalt_test::stats_names().size(); ++i)
    if (st[i]) v.stats[jalt_test::stats_names()[i]] = st[i];
  v.secure_stats.clear();
  // Read the same way as the counters above, so the order of secure_stats_names() has to follow
  // the fields of this struct too.
  const auto *ss = reinterpret_cast<const uint32_t *>(&r.secure);
  for (size_t i = 0; i < jalt_test::secure_stats_names().size(); ++i)
    if (ss[i]) v.secure_stats[jalt_test::secure_stats_names()[i]] = ss[i];
  return true;
}

bool make(Vector &v) { return run(v) && settle(v); }

// Sets the fields a JALT_UR vector varies and leaves the others, such as the stream id, first
// numbers and security, at the defaults of Vector; callers override those afterwards. One string
// is one message.
Vector ur(const std::string &name, uint16_t mtu, std::vector<std::string> msgs) {
  Vector v;
  v.name = name;
  v.type = JALT_UR;
  v.mtu = mtu;
  for (auto &m : msgs) v.messages.push_back(text(m));
  return v;
}

// Takes Bytes and not strings so that a message can be given as raw values, as lr-2-1 does with 00
// 01. The MTU stays at its default: in these vectors k and m decide how a message is cut.
Vector lr(const std::string &name, uint16_t k, uint16_t m, std::vector<Bytes> msgs) {
  Vector v;
  v.name = name;
  v.type = JALT_LR;
  v.k = k;
  v.m = m;
  v.messages = std::move(msgs);
  return v;
}

// Gives the list as it is printed in the notes: {0, 2, 3} becomes 0 2 3, and an empty list becomes
// none.
std::string lose_text(const std::vector<size_t> &l) {
  std::string s;
  for (size_t i : l) s += (s.empty() ? "" : " ") + std::to_string(i);
  return s.empty() ? "none" : s;
}

// Replaces the file if it exists. The directory is not created: if it is missing the open fails,
// and the stream state turns that into false.
bool write(const std::string &path, const VectorFile &f) {
  std::ofstream o(path);
  o << jalt_test::format_vector_file(f);
  return bool(o);
}

// The stream id whose first JALT_UR packet of payload length len has
// checksum 0000.
uint16_t stream_for_zero_checksum(uint16_t len) {
  // The counter is 32 bits wide because a uint16_t would wrap from FFFF to 0 and the loop would
  // not end. The search goes upwards, so it gives the lowest matching id and the same one on each
  // run.
  for (uint32_t s = 0; s <= 0xFFFF; ++s) {
    // Bytes 18 and 19 are the checksum, the end of the 20-byte header. The other arguments have to
    // match what the sender puts into its first packet, or the id found here would not give 0000
    // on the wire.
    auto h = jalt_test::header(1, 0, static_cast<uint16_t>(s), len, 0, 1, 1, 0);
    if (h[18] == 0 && h[19] == 0) return static_cast<uint16_t>(s);
  }
  return 0;
}

}  // namespace

// Exits with 2 for wrong usage and with 1 when the namespace, the library startup or a vector
// fails. Each block below builds one vector file, so vectors of one block share nothing with
// another but ok and dir.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: make_vectors <directory>\n";
    return 2;
  }
  const std::string dir = argv[1];
  if (!jalt_test::private_net()) {
    std::cerr << "make_vectors: needs a private network namespace (run as root)\n";
    return 1;
  }
  JALTDATA d{};
  if (JALT_Startup(0x0101, &d) != 0) return 1;
  // Results are joined with &=, which does not short-circuit: after a failure the remaining
  // vectors are still made and the files still written, so one run reports all the vectors that
  // fail. The exit status then tells whether the files can be used.
  bool ok = true;

  // ---- JALT_UR
  {
    VectorFile f;
    f.comments = {"# JALT_UR: messages cut by the MTU, delivered a packet at a time; losses skipped.",
                  "# Format: tests/vectors/README.md. Written by tests/make_vectors.cpp."};
    // The 20-byte header is what leaves 30 - 20 = 10 bytes of payload. The first message has 19
    // bytes and so takes datagrams 0 and 1; the second is datagram 2.
    Vector a = ur("ur-cut", 30, {"The quick brown fox", "jumps"});
    a.notes = {"MTU 30: at most 10 payload bytes a packet. Message 1 is cut 10 + 9, message 2 is",
               "one packet. Each receive delivers one packet's payload."};
    ok &= make(a);
    // The messages have 19 and 23 bytes and are cut 10 + 9 and 10 + 10 + 3, giving datagrams 0 to
    // 4. Losing 1 and 3 takes the end of the first message and the middle of the second.
    Vector b = ur("ur-loss", 30, {"The quick brown fox", "jumps over the lazy dog"});
    b.lose = {1, 3};
    b.notes = {"Datagrams 1 and 3 lost: the rest is delivered at once, the gaps skipped and counted."};
    ok &= make(b);
    Vector c = ur("ur-late-and-repeated", 30, {"one", "two", "three", "four"});
    // Sent before the vector is finished because the entries of extra are copies of the datagrams
    // captured here.
    ok &= run(c);
    c.lose = {2};
    // The first member of an entry is the index of the datagram it comes before. With four
    // datagrams, 0 to 3, index 4 puts both entries after the last one. Datagram 2 is in lose and
    // again here, which makes it late and not lost for good.
    c.extra = {{4, c.datagrams[1]}, {4, c.datagrams[2]}};
    c.notes = {"Datagram 2 lost; after datagram 3, datagram 1 comes again (a duplicate of a packet",
               "delivered) and datagram 2 comes late: both discarded, the late one counted stale."};
    ok &= settle(c);
    Vector e = ur("ur-short-buffer", 4096, {"a message longer than the buffer"});
    // The message has 32 bytes, so the receive gives "a message" and the other 23 bytes are gone.
    e.recv_len = 9;
    e.notes = {"A receive buffer of 9 bytes: the first 9 bytes are delivered, the rest is lost."};
    ok &= make(e);
    Vector g = ur("ur-foreign-and-stray", 4096, {"alpha", "beta", "gamma"});
    ok &= run(g);
    {
      const Bytes x = text("xx");
      // The arguments are type, stream, msg_len, seq_no, block_no, position and payload. Stream
      // 9999 differs from the sender's 1234, so a receiver that locked onto one of these would
      // miss the real messages, and the deliveries would show it.
      Bytes type3 = jalt_test::packet(3, 0x9999, 0, 1, 1, 0, x);
      Bytes type5 = jalt_test::packet(5, 0x9999, 0, 1, 1, 0, x);
      Bytes secured = jalt_test::packet(0x81, 0x9999, 0, 1, 1, 0, x);
      Bytes lr_data = jalt_test::packet(0, 0x9999, 2, 1, 1, 0, x);
      Bytes control = jalt_test::header(4, 1, 0x1234, 0, 0, 2, 1, 0);
      // Datagram 0 has number 1, so 2 is the number expected next and this packet carries 1002. It
      // belongs to the right stream and has a correct form; the distance alone is what gets it
      // dropped.
      Bytes far = jalt_test::packet(1, 0x1234, 0, 2 + 1000, 2, 0, text("stray"));
      // The header is copied unchanged, so payload_len still says 5 ("gamma") while 8 bytes follow
      // it. The original is listed as lost, which makes this copy the one that is delivered.
      Bytes longer = g.datagrams[2];
      for (uint8_t t : {'!', '!', '!'}) longer.push_back(t);
      g.lose = {2};
      g.extra = {{0, type3}, {0, type5}, {0, secured}, {0, lr_data},
                 {1, control}, {1, far}, {2, longer}};
      g.notes = {"Before the first packet: packets of types 3, 5 and 81 and a JALT_LR data packet,",
                 "all of stream 9999: dropped, and the receiver does not lock onto them (it then",
                 "takes stream 1234). After datagram 0: a control packet (counted, nothing",
                 "delivered) and a packet 1000 numbers ahead (an unconfirmed jump: dropped as",
                 "stale). Datagram 2 comes with 3 bytes beyond its payload_len: they are ignored."};
    }
    ok &= settle(g);
    Vector w = ur("ur-wrap", 30, {"The quick brown fox", "jumps over the lazy dog"});
    // The first message takes two packets and the second three, so datagrams 0 to 4 carry
    // FFFFFFFE, FFFFFFFF, 1, 2 and 3. The wrap falls between the two messages, and the lost
    // datagram 3 is number 2.
    w.first_seq = 0xFFFFFFFE;
    w.first_block = 0xFFFF;
    w.lose = {3};
    w.notes = {"The sender's numbers start at FFFFFFFE and block FFFF: seq_no goes FFFFFFFE,",
               "FFFFFFFF, 1, 2, 3 (0 is skipped), block_no FFFF then 0000. Datagram 3 lost.",
               "The receiver's first packet is numbered FFFFFFFE: the numbers from 1 up to it,",
               "the shorter way round, count as lost (3), and max_loss takes FFFFFFFE - 1."};
    ok &= make(w);
    f.vectors = {a, b, c, e, g, w};
    ok &= write(dir + "/ur.vec", f);
  }

  // ---- JALT_LR
  {
    VectorFile f;
    f.comments = {"# JALT_LR: blocks of k data + m redundancy packets; every loss count up to m and one",
                  "# more, at (4, 3), (5, 2) and (2, 1). Each stream is two messages; the second, never",
                  "# lost from, decides the first when its own last position was lost.",
                  "# Format: tests/vectors/README.md. Written by tests/make_vectors.cpp."};
    // Ten bytes over k = 4 make packets of 3 bytes with 2 bytes of fill (4 x 3 = 12). With m = 3 a
    // message is 7 datagrams: block 1 is 0 to 6 and block 2 is 7 to 13. The packets made by hand
    // further down use payloads of 3 bytes to match.
    const Bytes aj = text("ABCDEFGHIJ"), kt = text("KLMNOPQRST");
    struct L {
      std::vector<size_t> lose;
      const char *why;
    };
    // A block can be rebuilt from any 4 of its 7 packets, so rows with up to three losses are
    // delivered and rows with four leave 3 packets and are given up. Datagram 6 is the last
    // position: rows that lose it need block 2 to close the block, the others are decided when it
    // arrives.
    const L at43[] = {
        {{}, "no loss"},
        {{1}, "one data packet lost: rebuilt"},
        {{1, 5}, "a data and a redundancy packet lost: rebuilt"},
        {{0, 2, 3}, "three data packets lost (m): rebuilt"},
        {{4, 5, 6}, "the three redundancy packets lost: the data delivered as it is"},
        {{0, 1, 4, 6}, "four lost (m + 1), the last position with them: given up when block 2 comes"},
        {{3, 4, 5, 6}, "four lost, none of them data but one: given up"},
        {{0, 1, 2, 3}, "the four data packets lost: given up at the last position"},
    };
    for (size_t i = 0; i < sizeof at43 / sizeof at43[0]; ++i) {
      // The name carries the row's index, so a new row belongs at the end of the table; one put in
      // the middle would rename the vectors after it.
      Vector v = lr("lr-4-3-lose-" + std::to_string(i), 4, 3, {aj, kt});
      v.lose = at43[i].lose;
      v.notes = {std::string("Block 1 (datagrams 0-6), lost: ") + lose_text(v.lose) + ". " +
                 at43[i].why + "."};
      ok &= make(v);
      f.vectors.push_back(v);
    }
    const Bytes fives = text("ten little fingers, ten"), tail = text("toes");
    // The vectors are named by the number of losses, so no two lists may have the same length.
    // Three losses are m + 1 and leave 4 packets where k = 5 are needed.
    const std::vector<size_t> at52[] = {{}, {2}, {0, 6}, {1, 3, 5}};
    for (const auto &l : at52) {
      Vector v = lr("lr-5-2-lose-" + std::to_string(l.size()), 5, 2, {fives, tail});
      v.lose = l;
      v.notes = {"k 5, m 2: 23 bytes in 5 packets of 5, 2 zero bytes of fill. Block 1 (datagrams",
                 "0-6), lost: " + lose_text(l) + "."};
      ok &= make(v);
      f.vectors.push_back(v);
    }
    // The first list is spelled out as a vector because the element type of the braced range is
    // deduced from it; the bare lists after it could not supply one. With {0, 1} the redundancy
    // packet alone is left, one packet where two are needed.
    for (const std::vector<size_t> &l : {std::vector<size_t>{}, {0}, {0, 1}}) {
      Vector v = lr("lr-2-1-lose-" + std::to_string(l.size()), 2, 1, {Bytes{0x00, 0x01}, Bytes{0x02}});
      v.lose = l;
      v.notes = {"k 2, m 1, the bytes 00 01: the redundancy byte is 18 (worked by hand in",
                 "docs/protocol.md). Block 1 (datagrams 0-2), lost: " + lose_text(l) + "."};
      ok &= make(v);
      f.vectors.push_back(v);
    }
    {
      Vector v = lr("lr-4-3-last-block-quiet", 4, 3, {aj});
      // Five packets arrive, all four data packets among them, yet the block stays open: neither
      // its last position nor a packet of a later block comes to close it. That leaves the quiet
      // time as the one thing that can.
      v.lose = {5, 6};
      v.notes = {"One block, its last two positions lost: nothing follows, so the block is decided",
                 "once the sender has been quiet for the quiet time, and delivered."};
      ok &= make(v);
      f.vectors.push_back(v);
    }
    {
      Vector v = lr("lr-4-3-short-buffer", 4, 3, {aj, kt});
      v.recv_len = 4;
      v.notes = {"A receive buffer of 4 bytes: 4 bytes of each message, the rest lost with its block."};
      ok &= make(v);
      f.vectors.push_back(v);
    }
    {
      Vector v = lr("lr-4-3-reordered", 4, 3, {aj, kt});
      ok &= run(v);
      // Datagrams 2 and 1 exchanged, datagram 0 again at the end of block 1.
      v.lose = {1};
      // A move is written as a loss and an insertion: datagram 1 is dropped from its place and put
      // in before datagram 3, that is after 2. Index 7 puts the repeat between the two blocks.
      v.extra = {{3, v.datagrams[1]}, {7, v.datagrams[0]}};
      v.notes = {"Block 1 arrives 0 2 1 3 4 5 6, then datagram 0 again. Datagram 1, overtaken by",
                 "datagram 2, is taken in its place while its block is open: the block is whole. The",
                 "repeat of datagram 0 is numbered 1, which starts a new numbering: it opens a block",
                 "of its own that block 2 then decides, with six positions missing, as given up."};
      ok &= settle(v);
      f.vectors.push_back(v);
    }
    {
      Vector v = lr("lr-4-3-wrap", 4, 3, {aj, kt});
      // The seven packets of the block are numbered FFFFFFFD, FFFFFFFE, FFFFFFFF, 1, 2, 3 and 4.
      // Lost are FFFFFFFE (position 1, data) and 2 (position 4, redundancy), one on each side of
      // the wrap.
      v.first_seq = 0xFFFFFFFD;
      v.first_block = 0xFFFF;
      v.lose = {1, 4};
      v.notes = {"Block FFFF straddles the wrap of seq_no (FFFFFFFD, FFFFFFFE, FFFFFFFF, 1, ...),",
                 "block 0000 follows. Datagrams 1 and 4 lost: rebuilt."};
      ok &= make(v);
      f.vectors.push_back(v);
    }
    {
      Vector v = lr("lr-4-3-unfit", 4, 3, {aj, kt});
      ok &= run(v);
      // Numbers start at 1, so datagram 6 carries number 7 in block 1. The packets made here
      // repeat both values and so fail for their one wrong field and not for their number; msg_len
      // 13, for example, is one more than the 4 x 3 = 12 bytes the block can carry.
      Bytes beyond = jalt_test::packet(2, 0x1234, 10, 7, 1, 7, text("zzz"));
      Bytes too_long = jalt_test::packet(0, 0x1234, 13, 7, 1, 6, text("zzz"));
      Bytes empty = jalt_test::packet(0, 0x1234, 10, 7, 1, 6, Bytes{});
      // The header is left as it was and still announces 3 payload bytes, while 2 are present.
      Bytes cut = v.datagrams[6];
      cut.pop_back();
      v.lose = {6};
      v.extra = {{6, beyond}, {6, too_long}, {6, empty}, {6, cut}};
      v.notes = {"In place of datagram 6 come four packets numbered 7 that do not fit: position 7",
                 "(beyond k + m), msg_len 13 (above k x payload_len), payload_len 0, and datagram 6",
                 "cut by a byte (shorter than its payload_len). Each is dropped but counted as",
                 "taken; block 1 is decided by block 2 with position 6 missing and delivered."};
      ok &= settle(v);
      f.vectors.push_back(v);
    }
    {
      Vector v = lr("lr-4-3-position-twice", 4, 3, {aj, kt});
      ok &= run(v);
      // Numbered 3 (datagram 2's number) but at position 0, with other bytes.
      v.lose = {2};
      v.extra = {{2, jalt_test::packet(0, 0x1234, 10, 3, 1, 0, text("XXX"))}};
      v.notes = {"In place of datagram 2 comes a packet numbered 3 for position 0, which",
                 "datagram 0 already holds: within a block the positions must rise with the",
                 "numbers, so it is dropped as unfit (counted as taken); the block is rebuilt",
                 "without it and delivered as sent."};
      ok &= settle(v);
      f.vectors.push_back(v);
    }
    ok &= write(dir + "/lr.vec", f);
    // The first stream as captures of either family, for tools that read pcap.
    for (bool v6 : {false, true}) {
      // Taken from the first vector of the file, the row without losses, so the capture shows two
      // whole blocks. Putting another vector first would change what the pcap files hold.
      const Bytes p = jalt_test::pcap_of(f.vectors[0].datagrams, v6);
      // Binary mode keeps the bytes as they are on systems where text mode would rewrite 0A bytes.
      std::ofstream o(dir + (v6 ? "/lr-4-3-ipv6.pcap" : "/lr-4-3.pcap"), std::ios::binary);
      o.write(reinterpret_cast<const char *>(p.data()), static_cast<std::streamsize>(p.size()));
      ok &= bool(o);
    }
  }

  // ---- checksum
  {
    VectorFile f;
    f.comments = {"# The header checksum: bytes and their checksum; whole headers and the receiver's",
                  "# verdict; streams whose datagrams' checksums are edge cases.",
                  "# Format: tests/vectors/README.md. Written by tests/make_vectors.cpp."};
    // The first 18 bytes of a header, all of it but the checksum. It has to stay first in
    // f.checksums, because its sum completes the valid header below.
    const Bytes ex = jalt_test::from_hex("010012340005000000000001000000010000");
    // The zeros are placeholders that the next loop overwrites with the library's own sums. The
    // inputs cover an odd length (3 bytes), no bytes at all and the two extremes of all ones and
    // all zeros.
    f.checksums = {{ex, 0}, {jalt_test::from_hex("010203"), 0}, {{}, 0},
                   {Bytes(18, 0xFF), 0}, {Bytes(18, 0x00), 0},
                   {jalt_test::from_hex("ffffffff0100"), 0}};
    for (auto &c : f.checksums) c.sum = mc_checksum(c.bytes.data(), static_cast<uint16_t>(c.bytes.size()));
    Bytes valid = ex;
    // The checksum goes on the wire high byte first. The exchanged copy made from this header is
    // bad only because its two bytes differ; an example whose checksum had equal bytes would not
    // do.
    valid.push_back(static_cast<uint8_t>(f.checksums[0].sum >> 8));
    valid.push_back(static_cast<uint8_t>(f.checksums[0].sum));
    Bytes swapped = valid;
    std::swap(swapped[18], swapped[19]);
    Bytes flipped = valid;
    // Byte 9 lies within the 18 bytes the checksum covers, so the stored sum no longer fits.
    flipped[9] ^= 0x01;
    Bytes with_payload = valid;
    for (uint8_t x : {'h', 'e', 'l', 'l', 'o'}) with_payload.push_back(x);
    Bytes altered_payload = with_payload;
    // Byte 22 is the third payload byte, past the 20-byte header, so the verdict stays valid.
    altered_payload[22] ^= 0xFF;
    // The verdicts are written by hand and not taken from the receiver, so they state what is
    // expected of it.
    f.headers = {{valid, "valid"},
                 {swapped, "bad"},
                 {flipped, "bad"},
                 {Bytes(valid.begin(), valid.begin() + 19), "short"},
                 {with_payload, "valid"},
                 {altered_payload, "valid"}};
    Vector z = ur("checksum-zero", 4096, {"zero"});
    // The 4 is the length of "zero" and has to follow the message if that changes. The stream id
    // must be set before make(), because it is part of the header being sent.
    z.stream = stream_for_zero_checksum(4);
    z.notes = {"Stream id " + hex16(z.stream) + " makes the checksum of the datagram 0000: a valid",
               "checksum like any other."};
    ok &= make(z);
    Vector b = ur("checksum-rejected", 4096, {"first", "second", "third"});
    ok &= run(b);
    Bytes swapped_d = b.datagrams[1];
    std::swap(swapped_d[18], swapped_d[19]);
    Bytes bad_field = b.datagrams[1];
    // Byte 5 is the low byte of payload_len: 6 for "second" becomes 7, with the checksum left as
    // it was.
    bad_field[5] ^= 0x01;
    Bytes short_d(b.datagrams[1].begin(), b.datagrams[1].begin() + 19);
    Bytes payload_changed = b.datagrams[2];
    // Byte 20 is the first payload byte, so "third" arrives as "Third". The original is in lose,
    // so the changed copy is not taken for a duplicate.
    payload_changed[20] = 'T';
    b.lose = {1, 2};
    b.extra = {{1, swapped_d}, {1, bad_field}, {1, short_d}, {3, payload_changed}};
    b.notes = {"Datagram 1 comes with its checksum bytes exchanged, with a changed payload_len,",
               "and cut to 19 bytes: two counted as bad checksums, the short one not counted.",
               "Datagram 2 comes with a changed payload byte: the checksum does not cover the",
               "payload, so it is delivered changed."};
    ok &= settle(b);
    f.vectors = {z, b};
    ok &= write(dir + "/checksum.vec", f);
  }

  // ---- secure modes
  {
    VectorFile f;
    f.comments = {"# The secure modes with a fixed key and session id: 1 authenticates, 2 also",
                  "# encrypts. AES-256-GCM; see docs/protocol.md for nonce and associated data.",
                  "# Format: tests/vectors/README.md. Written by tests/make_vectors.cpp."};
    // Bytes 00 to 1f, the 32 bytes an AES-256 key needs. Fixed key and session values keep the
    // sealed bytes the same from run to run, which a committed file depends on.
    Bytes key(32);
    for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    // 2026-01-01 00:00:00 UTC, then 32 random bits.
    const uint32_t t0 = 1767225600;
    // Builds the 8-byte session id: the time, then the random bits, both high byte first. For t0
    // and 0x44556677 it is 69 55 b9 00 44 55 66 77.
    auto session_at = [](uint32_t t, uint32_t r) {
      Bytes id;
      for (uint32_t x : {t, r})
        for (int i = 3; i >= 0; --i) id.push_back(static_cast<uint8_t>(x >> (8 * i)));
      return id;
    };
    const Bytes session = session_at(t0, 0x44556677);
    for (uint8_t mode : {1, 2}) {
      Vector u = ur("secure-" + std::to_string(mode) + "-ur", 4096, {"secret", "message"});
      u.security = mode;
      u.key = key;
      u.session = session;
      ok &= run(u);
      Bytes tampered = u.datagrams[1];
      // Byte 21 is the second payload byte. The change is made in a copy, because the datagram as
      // sent is needed again below.
      tampered[21] ^= 0x01;
      // Number 3 is the next one after the two messages, so the packet would be in order; what it
      // lacks is the secure mode.
      Bytes plain = jalt_test::packet(1, u.stream, 0, 3, 3, 0, text("plain"));
      u.lose = {1};
      u.extra = {{1, tampered}, {2, plain}, {2, u.datagrams[1]}, {2, u.datagrams[0]}};
      u.notes = {"Datagram 1 first comes with a payload bit changed (fails its tag), then as sent.",
                 "Then a packet without the secure mode (refused), and datagram 0 again: the",
                 "first packet of the session once later ones were taken, refused as a replay."};
      ok &= settle(u);
      f.vectors.push_back(u);
      Vector l = lr("secure-" + std::to_string(mode) + "-lr", 4, 3, {text("ABCDEFGHIJ")});
      l.security = mode;
      l.key = key;
      l.session = session;
      l.lose = {2, 6};
      l.notes = {"A block in the secure mode, datagrams 2 and 6 lost: rebuilt once four of its packets",
                 "verified (0, 1, 3 and 4). Datagram 5 is then late and dropped before it is verified."};
      ok &= make(l);
      f.vectors.push_back(l);
    }
    {
      Vector l = lr("secure-1-lr-late", 4, 3, {text("ABCDEFGHIJ"), text("KLMNOPQRST")});
      l.security = 1;
      l.key = key;
      l.session = session;
      ok &= run(l);
      // The size is tested first because a failed run() can leave fewer datagrams; the vector then
      // goes on with an empty entry, and ok already holds the failure.
      Bytes forged = l.datagrams.size() > 5 ? l.datagrams[5] : Bytes{};
      if (!forged.empty()) forged.back() ^= 0x01;
      Bytes other = l.datagrams.size() > 6 ? l.datagrams[6] : Bytes{};
      // The last byte of the session id, which the 16-byte tag follows.
      if (!other.empty()) other[other.size() - 16 - 1] ^= 0x01;
      l.extra = {{7, forged}, {7, other}};
      l.notes = {"Two blocks, nothing lost: each is decided once its four data packets verified, and",
                 "its redundancy packets (late then) are dropped unverified. Before datagram 7 come a",
                 "copy of datagram 5 with a tag bit changed (the locked session, a late number:",
                 "dropped unverified, counted as late, not as refused) and a copy of datagram 6",
                 "under another session id (verified: fails its tag)."};
      ok &= settle(l);
      f.vectors.push_back(l);
    }
    {
      Vector w = ur("secure-1-wrap", 4096, {"one", "two", "three", "four"});
      w.security = 1;
      w.key = key;
      w.session = session;
      // The id the sender changes to at the wrap. It is given here so that the bytes can be
      // repeated, and its time is later than t0, which makes it the newer session to the receiver.
      w.later_sessions = {session_at(t0 + 1, 0x8899aabb)};
      w.first_seq = 0xFFFFFFFE;
      w.lose = {2};
      w.notes = {"The numbering wraps: FFFFFFFE and FFFFFFFF are sealed in the first session, and",
                 "number 1, not above the last one sealed, in a new session one second later (the",
                 "generator would draw fresh random bits). Datagram 2, the first of the new",
                 "session, is lost: the receiver takes the newer session on datagram 3 (number 2)."};
      ok &= make(w);
      f.vectors.push_back(w);
    }
    {
      Vector r = ur("secure-2-window", 4096, {"live 1", "live 2", "live 3"});
      r.security = 2;
      r.key = key;
      r.session = session;
      ok &= run(r);
      // Recordings of the same stream under the same key, sealed by senders
      // whose sessions start at other times.
      auto recording = [&](uint32_t t, uint32_t bits) {
        // Each recording is a full run of a sender of its own, on the default stream and with the
        // default first number, and yields its one datagram. The capture by reference lets a
        // failed run clear the ok of main.
        Vector x = ur("recording", 4096, {"recorded"});
        x.security = 2;
        x.key = key;
        x.session = session_at(t, bits);
        ok &= run(x);
        return x.datagrams.empty() ? Bytes{} : x.datagrams[0];
      };
      // The first two are 10 seconds beyond the 120-second window on either side. The last two lie
      // inside it, so the clock alone would not refuse them: they come after datagram 0, when
      // there is a session taken to compare them with.
      r.extra = {{0, recording(t0 - 130, 0x01020304)},
                 {0, recording(t0 + 130, 0x01020304)},
                 {1, recording(t0 - 10, 0x01020304)},
                 {1, recording(t0, 0x01020304)}};
      r.notes = {"The receiver's clock reads the live session's time. Before datagram 0 come",
                 "recordings of sessions 130 seconds older and 130 seconds newer than the clock:",
                 "outside the window of 120 seconds, refused as replays, and the receiver does not",
                 "lock onto them. After datagram 0, recordings from the same address of a session",
                 "10 seconds older than the one taken, and of one of the same time with other",
                 "random bits: refused as replays (not the newest session of that sender)."};
      ok &= settle(r);
      f.vectors.push_back(r);
    }
    ok &= write(dir + "/secure.vec", f);
  }

#ifdef JALT_VECTORS_FILES
  // ---- file distribution
  {
    VectorFile f;
    f.comments = {"# File distribution. Framing 1: a descriptor and the chunks of one object, hello.txt,",
                  "# as JALT_LR messages. Framing 2: a set of two files as the file sender sends it,",
                  "# data and repair symbols of the object-level code, with what the file receiver",
                  "# rebuilds. Each frame line lists the fields of the message in its place.",
                  "# Format: tests/vectors/README.md. Written by tests/make_vectors.cpp."};
    const std::string content = "hello, world\n";
    jalt_files::Sha256 sha;
    sha.update(reinterpret_cast<const uint8_t *>(content.data()), content.size());
    const jalt_files::Digest digest = sha.final();
    const std::string name = "hello.txt";
    Vector v = lr("files-one-object", 4, 3, {});
    jalt_files::Header h;
    h.object_id = 1;
    h.round = 1;
    h.object_size = content.size();
    h.name_len = static_cast<uint16_t>(name.size());
    v.messages.push_back(jalt_files::encode_descriptor(h, digest, 1, 1, name));
    // There is one frame line for each message, in the same order, so a message added here needs
    // its line too.
    v.frames.push_back("kind=descriptor object_id=1 round=1 flags=0 size=" +
                       std::to_string(content.size()) + " sha256=" +
                       jalt_test::to_hex(Bytes(digest.begin(), digest.end())) +
                       " objects=1 rounds=1 name=" + name);
    // The 13 bytes of content give two rounds: offset 0 with 8 bytes and offset 8 with the
    // remaining 5.
    for (size_t off = 0; off < content.size(); off += 8) {
      const size_t n = content.size() - off < 8 ? content.size() - off : 8;
      // A copy, so that the offset does not stay in h, which is used again for the final
      // descriptor.
      jalt_files::Header c = h;
      c.offset = off;
      v.messages.push_back(jalt_files::encode_chunk(
          c, reinterpret_cast<const uint8_t *>(content.data()) + off, n));
      // The name_len=9 is written out as text and is the length of hello.txt; it does not follow a
      // change of the name.
      v.frames.push_back("kind=chunk object_id=1 round=1 flags=0 name_len=9 size=" +
                         std::to_string(content.size()) + " offset=" + std::to_string(off) +
                         " data=" + jalt_test::to_hex(text(content.substr(off, n))));
    }
    h.flags = jalt_files::kFlagFinal;
    h.round = 1;
    v.messages.push_back(jalt_files::encode_descriptor(h, digest, 1, 1, name));
    v.frames.push_back("kind=descriptor object_id=1 round=1 flags=1 size=" +
                       std::to_string(content.size()) + " sha256=" +
                       jalt_test::to_hex(Bytes(digest.begin(), digest.end())) +
                       " objects=1 rounds=1 name=" + name);
    // Four messages of 7 datagrams each. Datagram 1 is in the first block; 9, 10 and 11 are
    // positions 2, 3 and 4 of the second, three losses, the most that m = 3 can make good.
    v.lose = {1, 9, 10, 11};
    v.notes = {"The object's descriptor, its two chunks of 8 and 5 bytes, and the final",
               "descriptor; datagrams 1, 9, 10 and 11 lost, all rebuilt."};
    ok &= make(v);
    f.vectors = {v};

    // Framing 2: a set of two files sent by the file sender as jalt-push
    // sends it, each message one packet.
    Vector c = lr("files-coded-set", 1, 0, {});
    c.plan = "framing=2 symbol=4 group=64 repair=50 rounds=2 interval=16 final_copies=3 datagram_extra=20";
    for (const auto &[fname, data] : {std::pair<std::string, std::string>{"a.txt", "symbols of a group\n"},
                                      {"b.txt", "ok\n"}})
      c.files.push_back("name=" + fname + " mode=640 mtime=1767225600 data=" + jalt_test::to_hex(text(data)));
    std::string why;
    // The file sender chooses the messages itself, so their frame lines and the losses are worked
    // out from the decoded messages afterwards and not listed by hand.
    if (!jalt_test::send_files(c, &c.messages, &why)) {
      std::cerr << c.name << ": " << why << "\n";
      ok = false;
    }
    // Lost: the first message, a descriptor; data symbols 1 and 3 of a.txt
    // and the only one of b.txt; the first repair symbol of a.txt.
    for (size_t i = 0; i < c.messages.size(); ++i) {
      jalt_files::Message m;
      if (jalt_files::decode(c.messages[i].data(), c.messages[i].size(), &m) != jalt_files::DecodeResult::kOk) {
        std::cerr << c.name << ": message " << i << " does not decode\n";
        ok = false;
        continue;
      }
      c.frames.push_back(jalt_test::frame_text(m));
      const bool sym = m.h.kind == jalt_files::Kind::kSymbol;
      // Objects 1 and 2 are a.txt and b.txt, in the order they were added. Data symbols have
      // positions below the group size of 64, so 64 is the first repair symbol. After these losses
      // a.txt has data 0, 2 and 4 and repair 65 to 67, six symbols for k = 5.
      if (i == 0 || (sym && m.h.object_id == 1 && (m.position == 1 || m.position == 3 || m.position == 64)) ||
          (sym && m.h.object_id == 2 && m.position == 0))
        c.lose.push_back(i);
    }
    c.notes = {"Framing 2: a.txt (19 bytes) and b.txt (3 bytes), symbols of 4 bytes (b.txt, smaller,",
               "of 3), groups of K = 64: a.txt is one group of k = 5 (its last symbol padded with a",
               "zero byte), b.txt one of k = 1. Round 1 sends the data symbols, round 2 the repair",
               "symbols at positions 64-67 of each group; descriptors and attributes open and close",
               "each object in each round, and the last descriptor flagged final ends the set three",
               "times. Each message is one packet (k 1, m 0). Lost: " + lose_text(c.lose) + ": the",
               "first descriptor, data symbols 1 and 3 and repair symbol 64 of a.txt, data symbol 0",
               "of b.txt. The file receiver rebuilds both groups from the repair and places both files."};
    // Records what the message receiver delivers. What the file receiver rebuilds is a second
    // result, taken by pull_files() below, so the losses have to be complete before either runs.
    ok &= make(c);
    jalt_test::Pulled pulled;
    if (!jalt_test::pull_files(c, &pulled, &why)) {
      std::cerr << c.name << ": " << why << "\n";
      ok = false;
    }
    c.pull = jalt_test::pull_text(pulled);
    // The vector is copied into the file here, so its pull text has to be set first.
    f.vectors.push_back(c);
    ok &= write(dir + "/files.vec", f);
  }
#endif

  // Reached after a failed vector as well, so a library that was started is also closed before the
  // exit status is decided.
  JALT_Cleanup();
  if (!ok) {
    std::cerr << "make_vectors: failed\n";
    return 1;
  }
  return 0;
}
