// The progress line: a carriage return and the new text, padded over the
// old; erased with spaces, so that it needs nothing of the terminal but the
// carriage return.
#include "progress_line.hpp"

#include <algorithm>
#include <cinttypes>

std::string progress_text(int64_t written_bytes, int64_t total_bytes) {
  char text[80];
  std::snprintf(text, sizeof text, "siren: %.1f of %.1f MB written (%" PRId64 "%%)",
                static_cast<double>(written_bytes) / 1e6, static_cast<double>(total_bytes) / 1e6,
                written_bytes * 100 / total_bytes);
  return text;
}

ProgressLine::ProgressLine(std::FILE* stream, bool enabled, int64_t total_bytes,
                           Clock::time_point start)
    : stream_(stream),
      enabled_(enabled && total_bytes > 0),
      total_bytes_(total_bytes),
      start_(start) {}

ProgressLine::~ProgressLine() { erase(); }

void ProgressLine::update(int64_t written_bytes) {
  if (enabled_) {
    update(written_bytes, Clock::now());
  }
}

void ProgressLine::update(int64_t written_bytes, Clock::time_point now) {
  if (!enabled_ || now - start_ < PROGRESS_DELAY ||
      (drawn_length_ > 0 && now - drawn_at_ < PROGRESS_REDRAW)) {
    return;
  }
  draw(progress_text(written_bytes, total_bytes_));
  drawn_at_ = now;
}

void ProgressLine::erase() {
  if (drawn_length_ > 0) {
    draw("");
    std::fputc('\r', stream_);
    std::fflush(stream_);
    drawn_length_ = 0;
  }
}

void ProgressLine::draw(const std::string& text) {
  // What the terminal shows is not worth a failure: its errors are ignored.
  std::fprintf(stream_, "\r%s%*s", text.c_str(),
               static_cast<int>(drawn_length_ > text.size() ? drawn_length_ - text.size() : 0), "");
  std::fflush(stream_);
  drawn_length_ = std::max(drawn_length_, text.size());
}
