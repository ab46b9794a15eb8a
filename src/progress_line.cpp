// The progress line: a carriage return and the new text, padded over the
// old; erased with spaces, so that it needs nothing of the terminal but the
// carriage return.
#include "progress_line.hpp"

#include <algorithm>
#include <cinttypes>

#include "platform_terminal.hpp"

ProgressText progress_text(int64_t written_bytes, int64_t total_bytes, int max_width) {
  const double written_mb = static_cast<double>(written_bytes) / 1e6;
  const double total_mb = static_cast<double>(total_bytes) / 1e6;
  const int64_t percent = written_bytes * 100 / total_bytes;
  ProgressText text;
  // The forms, widest first; each says less than the one before.
  for (int form = 0; form < 4; ++form) {
    char* const out = text.text.data();
    const size_t capacity = text.text.size();
    int length = 0;
    switch (form) {
      case 0:
        length = std::snprintf(out, capacity, "siren: %.1f of %.1f MB written (%" PRId64 "%%)",
                               written_mb, total_mb, percent);
        break;
      case 1:
        length = std::snprintf(out, capacity, "siren: %.1f of %.1f MB (%" PRId64 "%%)", written_mb,
                               total_mb, percent);
        break;
      case 2:
        length =
            std::snprintf(out, capacity, "siren: %.1f MB (%" PRId64 "%%)", written_mb, percent);
        break;
      default:
        length = std::snprintf(out, capacity, "siren: %" PRId64 "%%", percent);
        break;
    }
    if (length > 0 && length <= max_width) {
      text.length = static_cast<size_t>(length);
      return text;
    }
  }
  text.length = 0;
  return text;
}

ProgressLine::ProgressLine(std::FILE* stream, bool enabled, int64_t total_bytes,
                           Clock::time_point start)
    : stream_(stream),
      enabled_(enabled && total_bytes > 0),
      total_bytes_(total_bytes),
      start_(start) {}

ProgressLine::ProgressLine(std::FILE* stream, bool enabled, int64_t total_bytes)
    : ProgressLine(stream, enabled, total_bytes, enabled ? Clock::now() : Clock::time_point{}) {}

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
  const int width = max_width();
  draw(progress_text(written_bytes, total_bytes_, width).view(), width);
  drawn_at_ = now;
}

void ProgressLine::erase() {
  if (drawn_length_ > 0) {
    draw("", max_width());
    std::fputc('\r', stream_);
    std::fflush(stream_);
    drawn_length_ = 0;
    platform_note_line_drawn(stream_, 0);
  }
}

int ProgressLine::max_width() const {
  const int columns = platform_terminal_columns(stream_);
  return (columns > 0 ? columns : DEFAULT_TERMINAL_COLUMNS) - 1;
}

void ProgressLine::draw(std::string_view text, int max_width) {
  if (text.empty() && drawn_length_ == 0) {
    return;  // too narrow for any line, and none to cover
  }
  // Padded over what was drawn before, but never past the terminal's width.
  const size_t covered =
      std::min(std::max(drawn_length_, text.size()), static_cast<size_t>(std::max(max_width, 0)));
  // An ending erases the line as wide as the terminal has room for, before
  // it is drawn: a drawing cut short is covered, and so is what the
  // terminal itself echoes after the line (the "^C" of Ctrl+C).
  platform_note_line_drawn(stream_, std::max(max_width, static_cast<int>(covered)));
  // What the terminal shows is not worth a failure: its errors are ignored.
  std::fprintf(stream_, "\r%.*s%*s", static_cast<int>(text.size()), text.data(),
               static_cast<int>(covered - std::min(covered, text.size())), "");
  std::fflush(stream_);
  drawn_length_ = covered;
}
