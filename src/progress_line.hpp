// One line on a terminal that tells how much of a long run's file is
// written: drawn once the run has gone on for a while, redrawn a few times a
// second, and erased at the end so that whatever comes next starts on a
// clean line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

// How long a run goes on before the line is first drawn, and how long a
// drawing stays before it is redrawn.
inline constexpr std::chrono::milliseconds PROGRESS_DELAY{1000};
inline constexpr std::chrono::milliseconds PROGRESS_REDRAW{250};

// The text of the line: "siren: 1234.5 of 4294.5 MB written (28%)".
// Requires 0 <= written_bytes <= total_bytes and total_bytes > 0.
std::string progress_text(int64_t written_bytes, int64_t total_bytes);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  // A line for a file of total_bytes on stream, started now. Disabled, it
  // never draws, erases or asks the time.
  ProgressLine(std::FILE* stream, bool enabled, int64_t total_bytes,
               Clock::time_point start = Clock::now());
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The file has written_bytes now: draws the line if the run has gone on
  // past PROGRESS_DELAY and the last drawing is PROGRESS_REDRAW old.
  void update(int64_t written_bytes);
  void update(int64_t written_bytes, Clock::time_point now);

  // Takes the line off the terminal, if it was drawn.
  void erase();

 private:
  void draw(const std::string& text);

  std::FILE* const stream_;
  const bool enabled_;
  const int64_t total_bytes_;
  const Clock::time_point start_;
  Clock::time_point drawn_at_{};
  size_t drawn_length_ = 0;  // 0: nothing on the terminal
};
