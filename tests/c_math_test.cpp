// The Windows program's exponential and logarithm, taken from the C runtime DLL: linked into
// this test as into the program. Values on both sides of each function's range, as a hostile
// network's layers can reach them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Case {
  float argument;
  float exponential;  // expf's result
  float logarithm;    // logf's result
};

TEST(CMath, ExponentialAndLogarithmKeepTheirValuesAtTheEdges) {
  const Case cases[] = {
      {0.0f, 1.0f, -kInfinity},        {1.0f, 2.7182817f, 0.0f}, {-1.0f, 0.36787945f, kNaN},
      {100.0f, kInfinity, 4.6051702f}, {-200.0f, 0.0f, kNaN},    {kInfinity, kInfinity, kInfinity},
      {-kInfinity, 0.0f, kNaN},        {kNaN, kNaN, kNaN},
  };
  for (const Case& c : cases) {
    const volatile float argument = c.argument;  // computed at run time, not by the compiler
    const float e = std::exp(argument);
    const float l = std::log(argument);
    const double wideE = std::exp(static_cast<double>(argument));
    const double wideL = std::log(static_cast<double>(argument));
    if (std::isnan(c.exponential)) {
      EXPECT_TRUE(std::isnan(e) && std::isnan(wideE)) << c.argument;
    } else {
      EXPECT_FLOAT_EQ(e, c.exponential) << c.argument;
      EXPECT_FLOAT_EQ(static_cast<float>(wideE), c.exponential) << c.argument;
    }
    if (std::isnan(c.logarithm)) {
      EXPECT_TRUE(std::isnan(l) && std::isnan(wideL)) << c.argument;
    } else {
      EXPECT_FLOAT_EQ(l, c.logarithm) << c.argument;
      EXPECT_FLOAT_EQ(static_cast<float>(wideL), c.logarithm) << c.argument;
    }
  }
}

// What a sigmoid computes, to float precision, across the range its inputs take.
TEST(CMath, TheExponentialIsAccurateToAFewUnitsInTheLastPlace) {
  for (volatile float x = -87.0f; x <= 88.0f; x += 0.37f) {
    const float argument = x;
    const double exact = static_cast<double>(std::exp(static_cast<long double>(argument)));
    EXPECT_NEAR(std::exp(argument), exact, exact * 4 * std::numeric_limits<float>::epsilon())
        << argument;
  }
}

}  // namespace
