// Inside the synthesis: what each vector level's kernel offers. Every level
// is built from the one source in synthesis_kernel.hpp, for its own lane
// count and instructions, in a file of its own under src/levels/;
// synthesis.cpp's table picks one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sweep_phases.hpp"
#include "synthesis.hpp"

namespace detail {
struct LevelProbes;  // synthesis_detail.hpp
}

struct LevelKernel {
  // The next count samples in order; moves the sweep on.
  void (*next_samples)(SweepState& sweep, int16_t* samples, int32_t count, SynthesisStats& stats);
  // Moves the sweep on by count samples, finding only where the phase ends,
  // exactly as next_samples would leave it.
  void (*skip)(SweepState& sweep, int32_t count, SynthesisStats& stats);
  // The kernel's parts on their own, for the tests and benchmarks.
  const detail::LevelProbes* probes;
};

// The kernel of a level this program has, or null (the plain definition, or
// a level not built for this processor family), from synthesis.cpp's table.
// Whether the processor can run it is available_levels()'s to say.
const LevelKernel* level_kernel(SynthesisLevel level);

struct X86Features;

// The levels this program has that a processor with these features runs,
// best first, the plain definition last: available_levels() is this
// processor's, and the tests try others.
LevelList levels_for(const X86Features& features);

// The levels' names for a message, into text of size >= 1 bytes, cut to
// size - 1 characters and ended with a null: "auto", then the names, ", "
// between them and " or " before the last. available_level_names() gives
// those of available_levels().
void write_level_names(const LevelList& levels, char* text, size_t size);
