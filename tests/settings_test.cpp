// Command-line conversion: lenient, wrapping, never an error.
#include "settings.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(ParseWholeNumber, ReadsTextTheLenientWay) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"2", 2},
      {"4869", 4869},
      {"-3", -3},
      {"+5", 5},
      {"12abc", 12},
      {"3.9", 3},
      {"1e3", 1},
      {"007", 7},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"+", 0},
      {"-0", 0},
      {" 7", 7},
      {"\t\n\v\f\r 42", 42},
      {" +2x", 2},
      // Only the six C white-space characters are skipped.
      {"\2405", 0},  // no-break space (0xA0), then 5
      {"\0345", 0},  // file separator (0x1C), then 5
      // The sign must touch the digits, and only one is taken.
      {"- 3", 0},
      {"+-3", 0},
      {"--3", 0},
      {"3 4", 3},
      // Wrap-around in 32-bit two's complement.
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MIN},
      {"-2147483648", INT32_MIN},
      {"4294967295", -1},
      {"4294967296", 0},
      {"4294967298", 2},
      {"-4294967298", -2},
      {"99999999999999999999", 1661992959},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
    EXPECT_EQ(parse_whole_number(c.text), c.expected);
  }
}

TEST(ReadSettings, UsesDefaultsForAbsentArgumentsAndIgnoresExtraOnes) {
  struct Case {
    std::vector<const char*> argv;
    int32_t period, low, high;
  };
  const std::vector<Case> cases = {
      {{"siren"}, 2, 220, 440},
      {{"siren", "3"}, 3, 220, 440},
      {{"siren", "3", "100"}, 3, 100, 440},
      {{"siren", "1", "100", "1000"}, 1, 100, 1000},
      {{"siren", "1", "100", "1000", "7", "8"}, 1, 100, 1000},
      {{"siren", "abc", "", "-5"}, 0, 0, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "argument count " << c.argv.size());
    const SirenSettings settings = read_settings(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(settings.period_seconds, c.period);
    EXPECT_EQ(settings.low_hz, c.low);
    EXPECT_EQ(settings.high_hz, c.high);
  }
}

TEST(PeriodLimits, AcceptsExactlyZeroTo4869Seconds) {
  struct Case {
    int32_t period;
    bool accepted;
  };
  const Case cases[] = {{INT32_MIN, false}, {-1, false},   {0, true},         {1, true},
                        {4869, true},       {4870, false}, {INT32_MAX, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "period " << c.period);
    EXPECT_EQ(period_is_accepted(c.period), c.accepted);
  }
  EXPECT_EQ(sample_count_for(0), 0);
  EXPECT_EQ(sample_count_for(2), 882000);
  EXPECT_EQ(sample_count_for(MAX_PERIOD_SECONDS), 2147229000);
  // A count that needs more than 31 bits would still come out right.
  EXPECT_EQ(sample_count_for(INT32_MAX), int64_t{INT32_MAX} * 441000);
}

}  // namespace
