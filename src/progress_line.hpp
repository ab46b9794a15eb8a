// One line on a terminal that tells how much of a long run's file is
// written: drawn once the run has gone on for a while, redrawn a few times a
// second, never wider than the terminal, and erased at the end (or by an
// ending of the process, see platform_terminal) so that whatever comes next
// starts on a clean line.
#pragma once

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string_view>

// How long a run goes on before the line is first drawn, and how long a
// drawing stays before it is redrawn.
inline constexpr std::chrono::milliseconds PROGRESS_DELAY{1000};
inline constexpr std::chrono::milliseconds PROGRESS_REDRAW{250};

// The columns assumed where the terminal does not tell its width.
inline constexpr int DEFAULT_TERMINAL_COLUMNS = 80;

// The line's text, in a buffer of its own (nothing allocated).
struct ProgressText {
  std::array<char, 64> text{};
  size_t length = 0;
  std::string_view view() const { return {text.data(), length}; }
};

// The longest of the line's forms that is at most max_width characters
// wide, from "siren: 1234.5 of 4294.5 MB written (28%)" down to
// "siren: 28%"; empty where not even that fits. Requires
// 0 <= written_bytes <= total_bytes and total_bytes > 0.
ProgressText progress_text(int64_t written_bytes, int64_t total_bytes, int max_width = INT_MAX);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  // For the tests, which give the times: a line for a file of total_bytes
  // on stream, started at start. Disabled, it never draws, erases or asks
  // the time.
  ProgressLine(std::FILE* stream, bool enabled, int64_t total_bytes, Clock::time_point start);
  // The same, started now where it is enabled: the program's.
  ProgressLine(std::FILE* stream, bool enabled, int64_t total_bytes);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The file has written_bytes now: draws the line if the run has gone on
  // past PROGRESS_DELAY and the last drawing is PROGRESS_REDRAW old, as
  // wide as the terminal has room for (asked at each drawing).
  void update(int64_t written_bytes);
  // The same at now: the one above reads the clock and calls this; the
  // tests give the time.
  void update(int64_t written_bytes, Clock::time_point now);

  // Takes the line off the terminal, if it was drawn.
  void erase();

 private:
  void draw(std::string_view text, int max_width);
  // The widest a line may be on the terminal as it is now: a column short
  // of its width, since a character in the last column moves many
  // terminals on to the next line.
  int max_width() const;

  std::FILE* const stream_;
  const bool enabled_;
  const int64_t total_bytes_;
  const Clock::time_point start_;
  Clock::time_point drawn_at_{};
  size_t drawn_length_ = 0;  // 0: nothing on the terminal
};
