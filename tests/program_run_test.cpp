// The built program end to end, where it works: arguments in, "sirene.wav"
// out, exact to the byte; --help and --version leaving files alone; the
// periods and SIREN_SIMD values it refuses before it touches the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "settings.hpp"
#include "synthesis.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using siren_test::expected_file_bytes;
using siren_test::ProgramResult;
using siren_test::read_file;
using siren_test::reference_siren;
using siren_test::run_siren;
using siren_test::ScratchDir;
using siren_test::write_file;

// Runs the siren program as a child process in a scratch directory, then compares its exit status,
// its two output streams and sirene.wav with what the test process works out for itself. Accepted
// settings are checked against reference_siren passed through expected_file_bytes, and refusals
// against a file planted beforehand that must survive. Tables of cases drive the longer tests,
// with a new directory for each run and a trace naming the case. Some expected texts are literals,
// while others come from functions such as usage_text and available_level_names, so those follow
// any change there. The quotes put around each argument keep an empty or blank one visible in a
// trace.
std::string describe(const std::vector<std::string>& args) {
  std::string text = "siren";
  for (const std::string& arg : args) {
    text += " '" + arg + "'";
  }
  return text;
}

TEST(Program, DefaultRunWritesTheDefaultSirenSilently) {
  ScratchDir dir;
  const ProgramResult result = run_siren(dir.path(), {});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(result.standard_error, "");
  // 44 bytes of header and 882000 for each second of the period: 44 + 2 * 882000 = 1764044. A
  // wrong size ends the test here, before the contents are compared.
  ASSERT_EQ(fs::file_size(dir / "sirene.wav"), 1764044u);
  EXPECT_TRUE(read_file(dir / "sirene.wav") == expected_file_bytes(reference_siren({2, 220, 440})));
}

TEST(Program, ArgumentsSetPeriodAndFrequencies) {
  struct Case {
    std::vector<std::string> args;
    // Shows the number parsing case by case: white space and a sign may lead, reading stops at the
    // first character that is no digit, text without a number gives 0, and 4294967297 wraps at 32
    // bits to 1. Missing arguments keep 2, 220 and 440, and those after the third are ignored.
    SirenSettings settings;  // what the arguments must amount to
  };
  const std::vector<Case> cases = {
      {{"1", "100", "1000"}, {1, 100, 1000}},
      {{"3"}, {3, 220, 440}},
      {{"1", "300"}, {1, 300, 440}},
      {{"1", "100", "1000", "9", "9"}, {1, 100, 1000}},
      {{" +2x"}, {2, 220, 440}},
      {{"4294967297", "440", "220"}, {1, 440, 220}},
      {{"1", "-300", "25000"}, {1, -300, 25000}},
      {{"abc"}, {0, 220, 440}},
      {{"0", "1", "2"}, {0, 1, 2}},
      {{""}, {0, 220, 440}},
      // Only an exact first "--help" or "--version" asks for text; near
      // misses and later positions are numbers like any other.
      {{"-h"}, {0, 220, 440}},
      {{"--helpx"}, {0, 220, 440}},
      {{"help"}, {0, 220, 440}},
      {{"--HELP"}, {0, 220, 440}},
      {{"-v"}, {0, 220, 440}},
      {{"1", "--help"}, {1, 0, 440}},
      {{"1", "100", "--version"}, {1, 100, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    // Made anew for each case, so that a file from an earlier run cannot pass for this one's.
    ScratchDir dir;
    const ProgramResult result = run_siren(dir.path(), c.args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_output + result.standard_error, "");
    EXPECT_TRUE(read_file(dir / "sirene.wav") == expected_file_bytes(reference_siren(c.settings)));
  }
}

// Sorted because a directory_iterator gives entries in no specified order. Hidden names are listed
// too, so a stray temporary file would show up in the comparison.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Program, HelpAndVersionPrintTextAndLeaveFilesAlone) {
  const std::string version = std::string("siren ") + SIREN_PROJECT_VERSION + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string expected_output;
  };
  const std::vector<Case> cases = {
      {{"--help"}, usage_text(known_level_names())},
      {{"--version"}, version},
      {{"--help", "-1"}, usage_text(known_level_names())},
      {{"--version", "4870", "x"}, version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    {
      SCOPED_TRACE("in an empty directory");
      ScratchDir dir;
      const ProgramResult result = run_siren(dir.path(), c.args);
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.standard_output, c.expected_output);
      EXPECT_EQ(result.standard_error, "");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
    {
      SCOPED_TRACE("next to an earlier sirene.wav");
      ScratchDir dir;
      // A siren with other settings than the defaults, so a run that wrongly wrote the default one
      // would change the bytes.
      const std::vector<uint8_t> old_file = expected_file_bytes(reference_siren({1, 100, 1000}));
      write_file(dir / "sirene.wav", old_file);
      // Taken after the file is planted and before the run; in any other order the comparison at
      // the end would prove nothing.
      const fs::file_time_type old_time = fs::last_write_time(dir / "sirene.wav");
      const ProgramResult result = run_siren(dir.path(), c.args);
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.standard_output, c.expected_output);
      EXPECT_EQ(result.standard_error, "");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sirene.wav"});
      EXPECT_TRUE(read_file(dir / "sirene.wav") == old_file);
      // Catches a rewrite with identical bytes, which the comparison of contents alone would let
      // through.
      EXPECT_EQ(fs::last_write_time(dir / "sirene.wav"), old_time);
    }
  }
}

TEST(Program, ReplacesALongerExistingFile) {
  ScratchDir dir;
  // Longer than the new file by 3000000 - 882044 = 2117956 bytes, which would stay as a tail if
  // the program wrote over the old file without cutting it.
  write_file(dir / "sirene.wav", std::vector<uint8_t>(3000000, 0x55));
  const ProgramResult result = run_siren(dir.path(), {"1", "100", "1000"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(fs::file_size(dir / "sirene.wav"), 882044u);
}

// 4869 is the last whole period whose file size fits in 32 bits: 44 + 4869 * 882000 = 4294458044
// is below 4294967296, while 4870 gives 4295340044.
TEST(Program, RefusesPeriodsOutsideZeroTo4869Seconds) {
  // Where the text is not the number's own form (it wrapped, or has a sign,
  // zeros, white space or more after it), the message shows both, the text
  // escaped; otherwise the number alone.
  struct Case {
    std::string period;
    // The number in brackets is the text's value wrapped to 32 bits: 99999999999 - 23 * 4294967296
    // = 1215752191.
    std::string shown;  // what the message says after "period "
  };
  const Case cases[] = {
      {"-1", "-1"},
      {"4870", "4870"},
      {"100000", "100000"},
      {"-2147483648", "-2147483648"},
      {"2147483648", "2147483648 (read as -2147483648)"},
      {"99999999999", "99999999999 (read as 1215752191)"},
      {"+5000", "+5000 (read as 5000)"},
      {"007000", "007000 (read as 7000)"},
      {"-0004870", "-0004870 (read as -4870)"},
      {" \t5000", " \\t5000 (read as 5000)"},
      {"5000 seconds", "5000 seconds (read as 5000)"},
      {"99999\x1b[2J\n", "99999\\x1b[2J\\n (read as 99999)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ScratchDir dir;
    const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
    // Opening the file for writing with truncation would already lose these three bytes, so their
    // survival shows that the refusal came first.
    write_file(dir / "sirene.wav", old_file);
    const ProgramResult result = run_siren(dir.path(), {c.period, "220", "440"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              "siren: period " + c.shown + " is out of range: it must be from 0 to 4869 seconds\n");
    EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
  }
}

TEST(Program, EveryLevelNamedBySirenSimdWritesTheSameFile) {
  // Computed once and shared by all the runs, so levels that each match it also match one another
  // byte for byte.
  const std::vector<uint8_t> expected = expected_file_bytes(reference_siren({1, 300, 3000}));
  std::vector<std::string> names = {"auto", ""};
  // Only levels this processor can run are added, so the coverage depends on the machine.
  for (const SynthesisLevel level : available_levels()) {
    names.emplace_back(synthesis_level_name(level));
  }
  for (const std::string& name : names) {
    SCOPED_TRACE("SIREN_SIMD=" + name);
    ScratchDir dir;
    const ProgramResult result =
        run_siren(dir.path(), {"1", "300", "3000"}, {}, {"SIREN_SIMD=" + name});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_TRUE(read_file(dir / "sirene.wav") == expected);
  }
}

TEST(Program, RefusesSirenSimdLevelsItCannotRun) {
  // An unknown name, a name in the wrong case, and a level of the other
  // processor family than this one.
  const char* const other_family =
      std::strcmp(synthesis_level_name(best_level()), "neon") == 0 ? "avx2" : "neon";
  // A value with a line break or an escape sequence is shown escaped, so
  // that the refusal is one line and nothing reaches the terminal.
  struct Case {
    std::string name;
    const char* why;
    // A backslash is doubled, which keeps a real tab, shown as \t, distinct from a typed backslash
    // and t. Bytes outside ASCII appear one by one in hexadecimal.
    std::string shown;  // how the message shows the value
  };
  const Case cases[] = {
      {"avx1024", "no such level", "avx1024"},
      {"AVX2", "no such level", "AVX2"},
      {other_family, "not available on this processor", other_family},
      {"x\nsiren: wrote sirene.wav", "no such level", "x\\nsiren: wrote sirene.wav"},
      {"\x1b[2J\x1b]0;title\x07", "no such level", "\\x1b[2J\\x1b]0;title\\x07"},
      {"tab\there\\ \xc3\xa9", "no such level", "tab\\there\\\\ \\xc3\\xa9"},
  };
  for (const Case& c : cases) {
    const std::string& name = c.name;
    SCOPED_TRACE("SIREN_SIMD=" + c.shown);
    ScratchDir dir;
    const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
    write_file(dir / "sirene.wav", old_file);
    const ProgramResult result = run_siren(dir.path(), {"1"}, {}, {"SIREN_SIMD=" + name});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output, "");
    // The value with a line break in it would give two lines here if it were printed raw.
    EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
    // rfind with position 0 can match only at the very start, so this tests for a prefix; the list
    // of levels after "use " varies with the machine and is looked for separately.
    EXPECT_EQ(
        result.standard_error.rfind("siren: SIREN_SIMD=" + c.shown + ": " + c.why + "; use ", 0),
        0u)
        << result.standard_error;
    EXPECT_NE(result.standard_error.find(available_level_names()), std::string::npos);
    EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
  }
}

}  // namespace
