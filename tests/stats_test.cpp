/*
 * Checks the counters that all sockets share: their labels, byte layout, snapshot, reset and
 * running maximum. The counts outlive a test, so each test that changes them resets them first or
 * opens a socket, which also resets them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "jalt.h"
#include "jalt_test.h"
#include "stats.h"

namespace {

TEST(StatsTest, LabelsFollowThePublicLayout) {
  EXPECT_STREQ(mc_stats_labels[0], "data_sent");
  EXPECT_STREQ(mc_stats_labels[MC_STAT_proto_data_corrected], "proto_data_corrected");
  EXPECT_STREQ(mc_stats_labels[20], "max_loss");
  EXPECT_EQ(sizeof(JALT_STATS), 84u);
}

TEST(StatsTest, SnapshotCopiesEveryCounterAndResetClearsThem) {
  mc_stats_reset();
  // Each counter gets its own value, so two swapped fields would show: index 17 receives 18, which
  // udp_data_dropped must return below.
  for (int i = 0; i < MC_STAT_COUNT; ++i) mc_stats_add(static_cast<mc_stat_index>(i), i + 1);
  const JALT_STATS *s = mc_stats_snapshot();
  uint32_t words[21];
  std::memcpy(words, s, 84);
  for (int i = 0; i < MC_STAT_COUNT; ++i) EXPECT_EQ(words[i], uint32_t(i + 1)) << i;
  EXPECT_EQ(s->udp_data_dropped, 18u);
  mc_stats_reset();
  std::memcpy(words, mc_stats_snapshot(), 84);
  for (uint32_t w : words) EXPECT_EQ(w, 0u);
}

TEST(StatsTest, MaxLossKeepsTheLargestOffer) {
  mc_stats_reset();
  mc_stats_max_loss(5);
  mc_stats_max_loss(3);
  mc_stats_max_loss(0);
  EXPECT_EQ(mc_stats_snapshot()->max_loss, 5u);
  mc_stats_max_loss(9);
  EXPECT_EQ(mc_stats_snapshot()->max_loss, 9u);
  mc_stats_reset();
}

// A separate suite, since GoogleTest does not let TEST and TEST_F share one suite name.
class StatsSocketTest : public jalt_test::LibraryTest {};

TEST_F(StatsSocketTest, CreatingASocketResetsTheCountsOfAllSockets) {
  int a = mc_socket(MC_FAMILY, JALT_UR, 0);
  ASSERT_GE(a, 0);
  mc_stats_count_data_sent();
  mc_stats_max_loss(4);
  EXPECT_EQ(mc_stats_snapshot()->data_sent, 1u);
  // The counts are nonzero here, so the zeros below can only come from opening the second socket.
  int b = mc_socket(MC_FAMILY, JALT_LR, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(mc_stats_snapshot()->data_sent, 0u);
  EXPECT_EQ(mc_stats_snapshot()->max_loss, 0u);
  EXPECT_EQ(mc_close(a), 1);
  EXPECT_EQ(mc_close(b), 1);
}

}  // namespace
