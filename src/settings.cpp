// Command-line conversion. It never rejects text: whatever an argument holds
// becomes a number, as documented for users.
#include "settings.hpp"

namespace {

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int32_t parse_whole_number(const char* text) {
  while (is_white_space(*text)) {
    ++text;
  }
  const bool negative = *text == '-';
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
    value = 0u - value;
  }
  return static_cast<int32_t>(value);
}

SirenSettings read_settings(int argc, const char* const* argv) {
  return SirenSettings{
      argc > 1 ? parse_whole_number(argv[1]) : DEFAULT_PERIOD_SECONDS,
      argc > 2 ? parse_whole_number(argv[2]) : DEFAULT_LOW_HZ,
      argc > 3 ? parse_whole_number(argv[3]) : DEFAULT_HIGH_HZ,
  };
}

bool period_is_accepted(int32_t period_seconds) {
  return period_seconds >= 0 && period_seconds <= MAX_PERIOD_SECONDS;
}

int64_t sample_count_for(int32_t period_seconds) {
  return int64_t{period_seconds} * CYCLE_COUNT * SAMPLE_RATE;
}
