// The run's samples, in order, a piece of any length at a time: computed at
// a vector level that the processor has (exact phases and a vector sine), or
// by the plain definition. Every level gives exactly the same samples; which
// one runs is chosen once, from what the processor reports, or by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "siren.hpp"
#include "sweep_phases.hpp"

// A way of computing the samples: the plain definition (one platform sine a
// sample), or one of the vector levels of the table in synthesis.cpp, which
// knows each by its name alone (synthesis_level_name, choose_level). Only
// the plain definition is named here, so that a new level is its level file
// and its row. A vector level comes from the table alone (available_levels,
// choose_level): no number makes one, and there is no level by default.
class SynthesisLevel {
 public:
  static const SynthesisLevel PLAIN;

  friend constexpr bool operator==(SynthesisLevel, SynthesisLevel) = default;

 private:
  friend struct LevelTable;  // synthesis.cpp's table
  friend class LevelList;    // which holds levels in place
  constexpr SynthesisLevel() = default;
  constexpr explicit SynthesisLevel(uint8_t place) : place_(place) {}

  uint8_t place_ = 0;  // 0: the plain definition; a vector level: its row, counted from 1
};

inline constexpr SynthesisLevel SynthesisLevel::PLAIN{};

// The level's name, as SIREN_SIMD takes it ("off" for the plain definition).
const char* synthesis_level_name(SynthesisLevel level);

// A level is shown by its name, in the tests' messages among others
// (GoogleTest finds this for any level it prints). A template, so that the
// program, which prints no level, needs no stream.
template <typename Stream>
requires requires(Stream& out, const char* name) { out << name; }
Stream& operator<<(Stream& out, SynthesisLevel level) {
  out << synthesis_level_name(level);
  return out;
}

// Levels, best first: a handful, held in place. Choosing a level allocates
// nothing, so that a run short of memory can still say so.
class LevelList {
 public:
  // More than the table has rows, with the plain definition besides
  // (synthesis.cpp checks).
  static constexpr size_t CAPACITY = 8;

  const SynthesisLevel* begin() const { return levels_; }
  const SynthesisLevel* end() const { return levels_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  SynthesisLevel operator[](size_t i) const { return levels_[i]; }
  SynthesisLevel front() const { return levels_[0]; }
  SynthesisLevel back() const { return levels_[size_ - 1]; }

 private:
  friend struct LevelTable;  // which alone fills one
  LevelList() = default;

  SynthesisLevel levels_[CAPACITY];
  size_t size_ = 0;
};

// Every level's name, whether this program and processor have it or not,
// best first and "off" last: for the usage text.
std::span<const char* const> known_level_names();

// The levels this program has and this processor can run, best first; the
// plain definition is always there, last.
const LevelList& available_levels();

// The best of them, which a run uses unless told otherwise.
SynthesisLevel best_level();

enum class LevelChoice { CHOSEN, UNKNOWN_NAME, NOT_AVAILABLE };

// The level a SIREN_SIMD value names: null, empty or "auto" is the best
// one. A name that is no level, or a level that this program or processor
// lacks, is refused, and *level is left as it was.
LevelChoice choose_level(const char* name, SynthesisLevel* level);

// The available levels' names, for a message: "auto", the levels best
// first, "or off".
const char* available_level_names();

// How often a vector level had to fall back, for benchmarks and tests.
struct SynthesisStats {
  int64_t sine_fallbacks = 0;           // samples computed with the platform sine
  int64_t sequential_phase_blocks = 0;  // blocks whose phases were summed one by one
  int64_t one_pass_phase_blocks = 0;    // blocks whose phases took the one-pass sum
  int64_t blocks = 0;
};

struct LevelKernel;

// The samples of a run in order. Requires 1 <= period_seconds <= 4869 and an
// available level.
class SirenSynthesis {
 public:
  explicit SirenSynthesis(const SirenSettings& settings, SynthesisLevel level = best_level());

  // Writes the next count samples.
  void next(int16_t* samples, int64_t count);

  // Moves on by count samples without computing them: their phases only,
  // which cost a fraction of the samples. A copy made before is where the
  // skipped samples start, for another thread to compute.
  void skip(int64_t count);

  // The fallbacks so far (all 0 for the plain definition).
  SynthesisStats stats() const { return stats_; }

 private:
  const LevelKernel* kernel_;  // null: the plain definition
  PlainSiren plain_;
  SweepState sweep_;
  SynthesisStats stats_;
};
