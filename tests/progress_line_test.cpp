// The progress line's text and timing, drawn into a file in place of a
// terminal, with the clock given by the test.
#include "progress_line.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = ProgressLine::Clock;
using siren_test::screen_of;

// A scratch file that stands in for the terminal.
class Terminal {
 public:
  Terminal() : file_(std::tmpfile()) {}
  ~Terminal() { std::fclose(file_); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  std::FILE* file() const { return file_; }
  std::string text() const {
    std::string text;
    std::rewind(file_);
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
      text.push_back(static_cast<char>(c));
    }
    std::fseek(file_, 0, SEEK_END);
    return text;
  }

 private:
  std::FILE* file_;
};

// The line's text for a terminal of any width, as a string.
std::string text_of(int64_t written_bytes, int64_t total_bytes, int max_width = INT_MAX) {
  return std::string(progress_text(written_bytes, total_bytes, max_width).view());
}

TEST(ProgressText, SaysHowMuchOfHowMuchAndThePercentage) {
  EXPECT_EQ(text_of(0, 4294458044), "siren: 0.0 of 4294.5 MB written (0%)");
  EXPECT_EQ(text_of(1234567890, 4294458044), "siren: 1234.6 of 4294.5 MB written (28%)");
  // Whole percents, rounded down: 100% only when all is written.
  EXPECT_EQ(text_of(4294458043, 4294458044), "siren: 4294.5 of 4294.5 MB written (99%)");
  EXPECT_EQ(text_of(4294458044, 4294458044), "siren: 4294.5 of 4294.5 MB written (100%)");
}

TEST(ProgressText, TakesTheWidestFormThatFits) {
  // 1234.6 of 4294.5 MB, 28%: each form at the width it needs, and a column
  // short of it.
  struct Case {
    int max_width;
    const char* text;
  };
  const Case cases[] = {
      {200, "siren: 1234.6 of 4294.5 MB written (28%)"},
      {40, "siren: 1234.6 of 4294.5 MB written (28%)"},
      {39, "siren: 1234.6 of 4294.5 MB (28%)"},
      {32, "siren: 1234.6 of 4294.5 MB (28%)"},
      {31, "siren: 1234.6 MB (28%)"},
      {22, "siren: 1234.6 MB (28%)"},
      {21, "siren: 28%"},
      {10, "siren: 28%"},
      {9, ""},
      {0, ""},
      {-1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "at most " << c.max_width << " wide");
    EXPECT_EQ(text_of(1234567890, 4294458044, c.max_width), c.text);
  }
}

TEST(ProgressLine, DrawsOnlyAfterTheDelayAndAFewTimesASecond) {
  Terminal terminal;
  const Clock::time_point start{};
  const int64_t total = 1000000000;
  {
    ProgressLine line(terminal.file(), true, total, start);
    line.update(100000000, start + 999ms);
    EXPECT_EQ(terminal.text(), "") << "drawn before the delay";
    line.update(200000000, start + 1000ms);
    // (Built up, not "\r" + text: GCC 12 warns wrongly about the latter.)
    std::string first_drawing = "\r";
    first_drawing += text_of(200000000, total);
    EXPECT_EQ(terminal.text(), first_drawing);
    line.update(300000000, start + 1249ms);
    EXPECT_EQ(screen_of(terminal.text()), std::vector<std::string>{text_of(200000000, total)})
        << "redrawn too soon";
    line.update(300000000, start + 1250ms);
    line.update(400000000, start + 1300ms);
    EXPECT_EQ(screen_of(terminal.text()), std::vector<std::string>{text_of(300000000, total)});
    line.erase();
    EXPECT_EQ(screen_of(terminal.text()), std::vector<std::string>{""});
    // Erasing twice writes nothing more.
    const std::string erased = terminal.text();
    line.erase();
    EXPECT_EQ(terminal.text(), erased);
  }
  EXPECT_EQ(screen_of(terminal.text()), std::vector<std::string>{""});
}

TEST(ProgressLine, AShorterTextCoversTheLongerOne) {
  // A longer line first (a tenfold number), then a shorter one: nothing of
  // the first may show past the second.
  Terminal terminal;
  const Clock::time_point start{};
  ProgressLine line(terminal.file(), true, 20000000000, start);
  line.update(10000000000, start + 1s);
  line.update(0, start + 2s);
  EXPECT_EQ(screen_of(terminal.text()), std::vector<std::string>{text_of(0, 20000000000)});
}

TEST(ProgressLine, ADestroyedLineIsErased) {
  Terminal terminal;
  const Clock::time_point start{};
  {
    ProgressLine line(terminal.file(), true, 1000, start);
    line.update(500, start + 5s);
    EXPECT_NE(terminal.text(), "");
  }
  EXPECT_EQ(screen_of(terminal.text()), std::vector<std::string>{""});
}

TEST(ProgressLine, DisabledOrEmptyItNeverWrites) {
  Terminal terminal;
  const Clock::time_point start{};
  {
    ProgressLine disabled(terminal.file(), false, 1000, start);
    disabled.update(500, start + 5s);
    disabled.update(600);
    disabled.erase();
    ProgressLine empty(terminal.file(), true, 0, start);
    empty.update(0, start + 5s);
  }
  EXPECT_EQ(terminal.text(), "");
}

}  // namespace
