/*
 * Checks the table-driven GF(256) arithmetic, in which a symbol is the exponent of a field
 * element: 0 stands for the element one and 255 for the element zero. The fixture builds the
 * tables before each of its cases. The tables are pinned to known entries and properties, then
 * multiply, add and inverse are checked by worked numbers and algebraic identities, and multiply
 * also against plain polynomial arithmetic.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "fec/gf.h"

namespace {

class GfTest : public ::testing::Test {
 protected:
  void SetUp() override { mc_gf_init(); }
};

TEST_F(GfTest, TablesHoldTheDocumentedEntries) {
  const uint8_t exp_head[16] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80,
                                0x1D, 0x3A, 0x74, 0xE8, 0xCD, 0x87, 0x13, 0x26};
  const uint8_t log_head[16] = {0xFF, 0x00, 0x01, 0x19, 0x02, 0x32, 0x1A, 0xC6,
                                0x03, 0xDF, 0x33, 0xEE, 0x1B, 0x68, 0xC7, 0x4B};
  EXPECT_EQ(std::memcmp(mc_gf_exp, exp_head, 16), 0);
  EXPECT_EQ(std::memcmp(mc_gf_log, log_head, 16), 0);
  // Doubling 0x8E once more gives 0x11C, which 0x11D reduces to 1, so the 255 powers close into a
  // cycle.
  EXPECT_EQ(mc_gf_exp[254], 0x8E);
  EXPECT_EQ(mc_gf_exp[255], 0x00) << "the log-domain zero must map to the element 0";
  EXPECT_EQ(mc_gf_log[0x1D], 8);
}

TEST_F(GfTest, PowersAreDistinctAndLogInvertsThem) {
  std::set<uint8_t> seen(mc_gf_exp, mc_gf_exp + 255);
  EXPECT_EQ(seen.size(), 255u);
  EXPECT_EQ(seen.count(0), 0u);
  for (int v = 1; v < 256; ++v) EXPECT_EQ(mc_gf_exp[mc_gf_log[v]], v) << "v=" << v;
}

TEST_F(GfTest, RepeatedInitBuildsTheSameTables) {
  uint8_t exp[256], log[256];
  std::memcpy(exp, mc_gf_exp, 256);
  std::memcpy(log, mc_gf_log, 256);
  mc_gf_init();
  EXPECT_EQ(std::memcmp(exp, mc_gf_exp, 256), 0);
  EXPECT_EQ(std::memcmp(log, mc_gf_log, 256), 0);
}

TEST(GfPolys, ListsPrimitivePolynomialsByDegree) {
  EXPECT_STREQ(mc_gf_polys[0], "");
  EXPECT_STREQ(mc_gf_polys[1], "");
  // Coefficients run from the lowest power up: this reads 1 + x^2 + x^3 + x^4 + x^8, the 0x11D of
  // the multiplication test.
  EXPECT_STREQ(mc_gf_polys[8], "101110001");
  EXPECT_STREQ(mc_gf_polys[16], "11010000000010001");
  for (int d = 2; d <= 16; ++d) {
    EXPECT_EQ(std::strlen(mc_gf_polys[d]), size_t(d + 1)) << "degree " << d;
    EXPECT_EQ(mc_gf_polys[d][0], '1') << "degree " << d;
    EXPECT_EQ(mc_gf_polys[d][d], '1') << "degree " << d;
  }
}

TEST_F(GfTest, MultiplyAddsExponentsModulo255WithZeroAbsorbing) {
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(mc_gf_mul(255, uint8_t(x)), 255);
    EXPECT_EQ(mc_gf_mul(uint8_t(x), 255), 255);
    EXPECT_EQ(mc_gf_mul(0, uint8_t(x)), x);
  }
  EXPECT_EQ(mc_gf_mul(200, 100), 45);
  EXPECT_EQ(mc_gf_mul(254, 1), 0);
  EXPECT_EQ(mc_gf_mul(254, 254), 253);
  // Against multiplication of polynomials reduced by 0x11D.
  for (int a = 0; a < 255; a += 7)
    for (int b = 0; b < 255; b += 5) {
      unsigned x = mc_gf_exp[a], y = mc_gf_exp[b], prod = 0;
      for (int i = 0; i < 8; ++i)
        if (y >> i & 1) prod ^= x << i;
      // Going from the top bit down matters, because each reduction can set lower bits that a
      // later step must still clear.
      for (int i = 15; i >= 8; --i)
        if (prod >> i & 1) prod ^= 0x11Du << (i - 8);
      EXPECT_EQ(mc_gf_exp[mc_gf_mul(uint8_t(a), uint8_t(b))], prod) << a << "*" << b;
    }
}

TEST_F(GfTest, AddIsXorOfElements) {
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(mc_gf_add(uint8_t(x), 255), x);
    EXPECT_EQ(mc_gf_add(uint8_t(x), uint8_t(x)), 255);
  }
  // Exponents 0 and 1 are the elements 1 and 2; their XOR is 3, whose logarithm is 25.
  EXPECT_EQ(mc_gf_add(0, 1), 25);
}

TEST_F(GfTest, InverseNegatesTheExponent) {
  EXPECT_EQ(mc_gf_inv(0), 0);
  EXPECT_EQ(mc_gf_inv(1), 254);
  for (int a = 0; a < 255; ++a) EXPECT_EQ(mc_gf_mul(uint8_t(a), mc_gf_inv(uint8_t(a))), 0) << a;
}

}  // namespace
