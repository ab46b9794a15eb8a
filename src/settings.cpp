// Command-line conversion. It never rejects text: whatever an argument holds
// becomes a number, as documented for users.
#include "settings.hpp"

#include <charconv>
#include <cstring>
#include <string>

// The build passes the project's version (CMakeLists.txt).
#ifndef SIREN_VERSION
#error "SIREN_VERSION must be defined by the build"
#endif

namespace {

// The test is written out rather than left to isspace, so the locale has no say and a negative
// char needs no cast.
bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A paragraph broken at spaces into lines of at most 80 columns (the
// terminal's usual width), each ending in a newline.
std::string wrapped(const std::string& paragraph) {
  constexpr size_t WIDTH = 80;
  std::string text;
  size_t line_start = 0;
  size_t last_space = std::string::npos;
  for (size_t i = 0; i < paragraph.size(); ++i) {
    if (paragraph[i] == ' ') {
      last_space = i;
    }
    // Column 80 is one past a full line, so a space exactly there still gives a line of 80. A word
    // longer than the width has no space to break at and stays whole; requiring the space to lie
    // after line_start avoids empty lines.
    if (i - line_start >= WIDTH && last_space != std::string::npos && last_space > line_start) {
      text += paragraph.substr(line_start, last_space - line_start) + "\n";
      line_start = last_space + 1;
      last_space = std::string::npos;
    }
  }
  return text + paragraph.substr(line_start) + "\n";
}

}  // namespace

// The text must be null-terminated: the null is neither white space, sign nor digit, so it ends
// both loops.
int32_t parse_whole_number(const char* text) {
  while (is_white_space(*text)) {
    ++text;
  }
  const bool negative = *text == '-';
  // Just one sign is stepped over, so "+-5" meets no digit and reads as 0.
  if (*text == '-' || *text == '+') {
    ++text;
  }
  // Unsigned arithmetic wraps modulo 2^32 where signed overflow would be
  // undefined; the final conversion gives the two's-complement value.
  uint32_t value = 0;
  while (*text >= '0' && *text <= '9') {
    value = value * 10u + static_cast<uint32_t>(*text - '0');
    ++text;
  }
  if (negative) {
    // For "-5" this gives 4294967291, which converts to -5; "-2147483648" also comes out exactly.
    value = 0u - value;
  }
  return static_cast<int32_t>(value);
}

// Each argument falls back to its default by itself, and only when absent: "abc" as the period
// gives 0, not 2.
SirenSettings read_settings(int argc, const char* const* argv) {
  return SirenSettings{
      argc > 1 ? parse_whole_number(argv[1]) : DEFAULT_PERIOD_SECONDS,
      argc > 2 ? parse_whole_number(argv[2]) : DEFAULT_LOW_HZ,
      argc > 3 ? parse_whole_number(argv[3]) : DEFAULT_HIGH_HZ,
  };
}

// The pointer returned is argv's own, not a copy.
const char* period_argument(int argc, const char* const* argv) {
  return argc > 1 ? argv[1] : nullptr;
}

bool reads_as_typed(const char* text, int32_t value) {
  // "-2147483648" and the null after it.
  char form[12];
  // The longest form has 11 characters, so the conversion cannot fail and a byte remains for the
  // null. "+5" and "007" parse as 5 and 7 but differ from "5" and "7" here.
  const std::to_chars_result end = std::to_chars(form, form + sizeof form - 1, value);
  *end.ptr = '\0';
  return std::strcmp(text, form) == 0;
}

// A period of 0 passes, although sweep_slope and PlainSiren require at least 1.
bool period_is_accepted(int32_t period_seconds) {
  return period_seconds >= 0 && period_seconds <= MAX_PERIOD_SECONDS;
}

CommandRequest read_request(int argc, const char* const* argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    return CommandRequest::HELP;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    return CommandRequest::VERSION;
  }
  return CommandRequest::RUN;
}

std::string usage_text(std::span<const char* const> level_names) {
  const std::string file = OUTPUT_FILE_NAME;
  std::string text;
  text += "Usage: siren [period_seconds [low_hz [high_hz]]]\n";
  text += "       siren --help | --version\n\n";
  text += "Writes ten cycles of a siren to " + file + " in the working directory, replacing\n";
  text += "any file of that name: a sine tone that rises linearly from low_hz to high_hz\n";
  text += "over the first half of each cycle and falls back over the second, as 16-bit\n";
  text += "mono PCM at 44,100 samples per second.\n\n";
  text += "  period_seconds  length of one cycle, 0 to " + std::to_string(MAX_PERIOD_SECONDS) +
          " seconds (default " + std::to_string(DEFAULT_PERIOD_SECONDS) + ")\n";
  text += "  low_hz          frequency at the start of each cycle in Hz (default " +
          std::to_string(DEFAULT_LOW_HZ) + ")\n";
  text += "  high_hz         frequency at the middle of each cycle in Hz (default " +
          std::to_string(DEFAULT_HIGH_HZ) + ")\n\n";
  text += "Each argument is read as a whole number: white space and one sign, then digits\n";
  text += "up to the first other character; text without digits reads as 0.\n\n";
  text += "Exit status:\n";
  text += "  0  " + file + " was written\n";
  text += "  1  memory or the file failed; one line on standard error says why\n";
  text += "  2  the period or SIREN_SIMD is refused; nothing is written\n\n";
  // This paragraph's length depends on the names passed in, so it goes through wrapped; the others
  // have their line breaks in place.
  std::string levels = "SIREN_SIMD, if set, names the vector instructions to compute with (auto";
  for (size_t i = 0; i < level_names.size(); ++i) {
    // With the names "a" and "off" the list reads "auto, a, or off".
    levels += i + 1 == level_names.size() ? ", or " : ", ";
    levels += level_names[i];
  }
  // The text from wrapped already ends in a newline; the one added here makes the blank line
  // before the options.
  text += wrapped(levels + " for one sine a sample); the file is the same.") + "\n";
  text += "  --help     print this text and exit\n";
  text += "  --version  print the program's version and exit\n";
  return text;
}

std::string version_text() { return std::string("siren ") + SIREN_VERSION + "\n"; }
