// Command-line conversion: lenient, wrapping, never an error.
#include "settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "synthesis.hpp"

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
      // Only a first argument asks for text; later ones are numbers.
      {{"siren", "1", "--help"}, 1, 0, 440},
      {{"siren", "1", "100", "--version"}, 1, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "argument count " << c.argv.size());
    const SirenSettings settings = read_settings(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(settings.period_seconds, c.period);
    EXPECT_EQ(settings.low_hz, c.low);
    EXPECT_EQ(settings.high_hz, c.high);
  }
}

TEST(ReadsAsTyped, OnlyTheNumbersOwnFormReadsAsTyped) {
  // Each text with the number the parser reads from it, checked here too,
  // so that the message's "read as" is always the number the run was given.
  struct Case {
    const char* text;
    int32_t value;
    bool as_typed;
  };
  const Case cases[] = {
      {"0", 0, true},
      {"4870", 4870, true},
      {"-1", -1, true},
      {"2147483647", INT32_MAX, true},
      {"-2147483648", INT32_MIN, true},
      {"2147483648", INT32_MIN, false},
      {"99999999999", 1215752191, false},
      {"+4870", 4870, false},
      {"04870", 4870, false},
      {"-04870", -4870, false},
      {"-0", 0, false},
      {" 4870", 4870, false},
      {"\t4870", 4870, false},
      {"4870 ", 4870, false},
      {"4870x", 4870, false},
      {"4870\n", 4870, false},
      {"", 0, false},
      {"abc", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
    ASSERT_EQ(parse_whole_number(c.text), c.value);
    EXPECT_EQ(reads_as_typed(c.text, c.value), c.as_typed);
  }
  // The same digits with another number are not what was typed.
  EXPECT_FALSE(reads_as_typed("4870", 4871));
  EXPECT_FALSE(reads_as_typed("-1", 1));
}

TEST(PeriodArgument, IsTheFirstArgumentAsTyped) {
  const char* const none[] = {"siren"};
  EXPECT_EQ(period_argument(1, none), nullptr);
  const char* const three[] = {"siren", " +7x", "100", "1000"};
  EXPECT_STREQ(period_argument(4, three), " +7x");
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
  EXPECT_EQ(run_counts(0).samples, 0);
  EXPECT_EQ(run_counts(2).samples, 882000);
  EXPECT_EQ(run_counts(MAX_PERIOD_SECONDS).samples, 2147229000);
  // A count that needs more than 31 bits would still come out right.
  EXPECT_EQ(run_counts(INT32_MAX).samples, int64_t{INT32_MAX} * 441000);
}

TEST(ReadRequest, OnlyAnExactFirstArgumentAsksForText) {
  struct Case {
    std::vector<const char*> argv;
    CommandRequest expected;
  };
  const std::vector<Case> cases = {
      {{"siren"}, CommandRequest::RUN},
      {{"siren", "--help"}, CommandRequest::HELP},
      {{"siren", "--version"}, CommandRequest::VERSION},
      {{"siren", "--help", "3", "100"}, CommandRequest::HELP},
      {{"siren", "--version", "--help"}, CommandRequest::VERSION},
      {{"siren", "--help", "--version"}, CommandRequest::HELP},
      // Near misses are numbers (all of these read as 0).
      {{"siren", "-h"}, CommandRequest::RUN},
      {{"siren", "-v"}, CommandRequest::RUN},
      {{"siren", "help"}, CommandRequest::RUN},
      {{"siren", "--HELP"}, CommandRequest::RUN},
      {{"siren", "--Version"}, CommandRequest::RUN},
      {{"siren", "--helpx"}, CommandRequest::RUN},
      {{"siren", "--hel"}, CommandRequest::RUN},
      {{"siren", "--versions"}, CommandRequest::RUN},
      {{"siren", " --help"}, CommandRequest::RUN},
      {{"siren", "--help "}, CommandRequest::RUN},
      {{"siren", "-help"}, CommandRequest::RUN},
      {{"siren", "--"}, CommandRequest::RUN},
      {{"siren", ""}, CommandRequest::RUN},
      // In any later position they are numbers too.
      {{"siren", "2", "--help"}, CommandRequest::RUN},
      {{"siren", "2", "220", "--version"}, CommandRequest::RUN},
      {{"siren", "2", "220", "440", "--help"}, CommandRequest::RUN},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const char* arg : c.argv) {
      text += std::string(" '") + arg + "'";
    }
    SCOPED_TRACE(text);
    EXPECT_EQ(read_request(static_cast<int>(c.argv.size()), c.argv.data()), c.expected);
  }
}

TEST(UsageText, NamesTheArgumentsDefaultsFileAndStatusesWithinATerminalsWidth) {
  const std::string text = usage_text(known_level_names());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.rfind("Usage: siren [period_seconds [low_hz [high_hz]]]\n", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  // What a user needs from it, with the values the README and man page give.
  const char* const expected_parts[] = {
      "period_seconds", "low_hz",        "high_hz",       "0 to 4869 seconds",
      "(default 2)",    "(default 220)", "(default 440)", "sirene.wav",
      "--help",         "--version",     "\n  0  ",       "\n  1  ",
      "\n  2  "};
  for (const char* part : expected_parts) {
    EXPECT_NE(text.find(part), std::string::npos) << "missing \"" << part << "\"";
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(line.find('\t'), std::string::npos) << line;
  }
}

TEST(UsageText, NamesEveryLevelThatSirenSimdTakes) {
  // Whatever names it is given, in their order, "off" last; wrapped within
  // the width however many there are.
  struct Case {
    std::vector<const char*> names;
    const char* list;
  };
  const Case cases[] = {
      {{"off"}, "(auto, or off for one sine a sample)"},
      {{"wide", "narrow", "off"}, "(auto, wide, narrow, or off for one sine a sample)"},
      {{"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8", "i9", "j10", "k11", "l12", "off"},
       "(auto, a1, b2, c3, d4, e5, f6, g7, h8, i9, j10, k11, l12, or off for one sine a sample)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const std::string text = usage_text(c.names);
    std::string unwrapped = text;
    std::replace(unwrapped.begin(), unwrapped.end(), '\n', ' ');
    EXPECT_NE(unwrapped.find(c.list), std::string::npos) << text;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
  // The program's own: the table's names, whether this build has them or
  // not, "off" last.
  const std::span<const char* const> names = known_level_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_STREQ(names.back(), "off");
}

TEST(VersionText, IsTheNameAndAThreePartVersionOnOneLine) {
  const std::string text = version_text();
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "siren %u.%u.%u", &major, &minor, &patch), 3) << text;
  // Nothing before, between or after but the plain numbers and one newline.
  EXPECT_EQ(text, "siren " + std::to_string(major) + "." + std::to_string(minor) + "." +
                      std::to_string(patch) + "\n");
}

}  // namespace
