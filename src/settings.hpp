// From the command line to the run's settings.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "siren.hpp"

// The file every run writes, in the working directory.
inline constexpr const char* OUTPUT_FILE_NAME = "sirene.wav";

inline constexpr int32_t DEFAULT_PERIOD_SECONDS = 2;
inline constexpr int32_t DEFAULT_LOW_HZ = 220;
inline constexpr int32_t DEFAULT_HIGH_HZ = 440;

// The longest period whose ten cycles still fit a signed 32-bit sample count:
// 4869 x 441,000 = 2,147,229,000 samples.
inline constexpr int32_t MAX_PERIOD_SECONDS = 4869;

// Reads a whole number the lenient way: leading white space is skipped, one
// optional sign is taken, then decimal digits up to the first non-digit.
// The digits accumulate in 32-bit two's complement and wrap silently, so
// "4294967298" reads as 2. Text without digits reads as 0.
int32_t parse_whole_number(const char* text);

// Settings from arguments 1 to 3 of argv (argument 0 is the program name);
// absent arguments take the defaults and arguments past the third are
// ignored.
SirenSettings read_settings(int argc, const char* const* argv);

// The argument the period is read from, as typed, or null where there is
// none (the default period).
const char* period_argument(int argc, const char* const* argv);

// True when text is the number's own decimal form, as a message would show
// the number: a minus sign where it is negative and no other, no leading
// zeros, nothing before or after. Then the number alone says what was
// typed.
bool reads_as_typed(const char* text, int32_t value);

// True when the period gives ten whole cycles within the sample limit.
bool period_is_accepted(int32_t period_seconds);

// What the command line asks for. Only a first argument of exactly "--help"
// or "--version" asks for text; every other argument, "-h" and "--HELP"
// included, is a number like any other.
enum class CommandRequest { RUN, HELP, VERSION };

CommandRequest read_request(int argc, const char* const* argv);

// The text "--help" prints: synopsis, arguments, output file, exit statuses,
// and the names SIREN_SIMD takes, "off" last (the synthesis's table gives
// them: known_level_names()).
std::string usage_text(std::span<const char* const> level_names);

// The text "--version" prints: the program's name and version, one line.
std::string version_text();
