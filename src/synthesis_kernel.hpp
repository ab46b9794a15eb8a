// The synthesis kernel of one vector level, written once for a lane count:
// the protocol a level file follows, the target region its code is built
// in, and the driver that makes a block's samples from the three parts
// included below, each readable on its own:
//   synthesis_kernel_vectors.hpp  the vector types and lane-wise helpers
//   synthesis_kernel_phases.hpp   the exact phases of a block in one pass,
//                                 and the samples put back in sample order
//   synthesis_kernel_sine.hpp     the vector sine and its guard band
// Each level's file (src/levels/<family>/<name>.cpp) includes this once,
// after defining
//   SIREN_KERNEL_NAMESPACE  the level's namespace: its name in the table of
//                           levels
//   SIREN_KERNEL_LANES      doubles in a vector: 2, 4 or 8
//   SIREN_KERNEL_SIDE_BY_SIDE  vectors whose sines are computed side by
//                           side, an even number: as many as pay before the
//                           registers run out
//   SIREN_KERNEL_HORNER     1 for Horner's scheme in the sine's polynomial,
//                           0 for Estrin's
//   SIREN_KERNEL_TARGET     the instructions it is built for (a target string),
//                           where they are not the build's baseline
//   SIREN_KERNEL_FUSED      fused multiply-add of three vectors, where the
//                           level has one (the vector sine then uses it)
//   SIREN_KERNEL_TRUNCATE_PAIR(a, b, samples)  where the level has a quicker
//                           way than the generic conversions: stores the
//                           values of two vectors, truncated, as 2 x LANES
//                           samples
//   SIREN_KERNEL_UNSIGNED_MIN  where the level has a minimum of unsigned
//                           32-bit and of 16-bit numbers in one instruction
//   SIREN_KERNEL_EQUAL_64   where the level compares 64-bit integers for
//                           equality in one instruction
//   SIREN_KERNEL_GROUP_IN_ORDER(samples)  where the level has a quicker way
//                           than the generic permutation: puts a group's
//                           samples, computed in block order, in sample order
// and ends up with SIREN_KERNEL_NAMESPACE::KERNEL. Everything else here has
// internal linkage and is built for the level's instructions alone, so no
// function built for one level can be shared with code that runs on a
// processor without them. (No include guard: one inclusion per level file.)
#include <cstdint>
#include <cstring>
#include <utility>

#include "siren.hpp"
#include "sweep_phases.hpp"
#include "synthesis_detail.hpp"
#include "synthesis_levels.hpp"
#include "vector_sine.hpp"

#if !defined(SIREN_KERNEL_NAMESPACE) || !defined(SIREN_KERNEL_LANES) || \
    !defined(SIREN_KERNEL_SIDE_BY_SIDE) || !defined(SIREN_KERNEL_HORNER)
#error "a level file defines its namespace, lanes, vectors side by side and scheme first"
#endif

#define SIREN_PRAGMA(...) _Pragma(#__VA_ARGS__)
#if defined(SIREN_KERNEL_TARGET)
#if defined(__clang__)
#define SIREN_TARGET_PUSH(instructions) \
  SIREN_PRAGMA(clang attribute push(__attribute__((target(instructions))), apply_to = function))
SIREN_TARGET_PUSH(SIREN_KERNEL_TARGET)
#else
#define SIREN_TARGET_PUSH(instructions) SIREN_PRAGMA(GCC target(instructions))
SIREN_PRAGMA(GCC push_options)
SIREN_TARGET_PUSH(SIREN_KERNEL_TARGET)
#endif
#endif

namespace SIREN_KERNEL_NAMESPACE {
namespace {

// The parts in this order: the other two are written with the vectors.
#include "synthesis_kernel_vectors.hpp"

#include "synthesis_kernel_phases.hpp"

#include "synthesis_kernel_sine.hpp"

// Room for a block's phases and sample values: per thread rather than on
// the stack, so that the synthesis needs little stack on whichever thread
// runs it, a main thread under a small stack limit included.
struct BlockScratch {
  double phases[PHASE_BLOCK_SAMPLES];
  double values[PHASE_BLOCK_SAMPLES];
};
thread_local BlockScratch block_scratch;

// Calls block(start, length) for each block of count samples in turn:
// PHASE_BLOCK_SAMPLES each, the last one shorter where count is not a
// multiple.
template <typename Block>
inline void for_each_block(int32_t count, Block block) {
  for (int32_t start = 0; start < count; start += PHASE_BLOCK_SAMPLES) {
    block(start, count - start < PHASE_BLOCK_SAMPLES ? count - start : PHASE_BLOCK_SAMPLES);
  }
}

// Samples of up to a block of phases; within_domain says that no phase
// exceeds VECTOR_SINE_MAX_PHASE in magnitude.
int32_t block_samples(const double* phases, int16_t* samples, int32_t count, bool within_domain) {
  if (within_domain && vector_samples_settled(phases, samples, count)) {
    return 0;  // the usual case: every sample settled
  }
  double* const values = block_scratch.values;
  sample_values(phases, values, count);
  return settle_samples(phases, values, samples, count);
}

struct BlockPhases {
  double largest;    // magnitude
  bool block_order;  // in block order, rather than in sample order
};

// The phases of the next count <= PHASE_BLOCK_SAMPLES samples.
BlockPhases block_phases(SweepState& sweep, double* phases, int32_t count, SynthesisStats& stats) {
  ++stats.blocks;
  if (sweep.steps_left >= count && one_pass_phases<true>(sweep, phases, count)) {
    advance_within_half_cycle(sweep, count);
    ++stats.one_pass_phase_blocks;
    // Summed in whole units, the phases run one way, so the block's first
    // and last (which block order leaves in place) bound them all.
    const double first = __builtin_fabs(phases[0]);
    const double last = __builtin_fabs(phases[count - 1]);
    return {first > last ? first : last, true};
  }
  ++stats.sequential_phase_blocks;
  return {sequential_phases(sweep, phases, count), false};
}

void next_samples(SweepState& sweep, int16_t* samples, int32_t count, SynthesisStats& stats) {
  double* const phases = block_scratch.phases;
  for_each_block(count, [&](int32_t start, int32_t n) {
    const BlockPhases block = block_phases(sweep, phases, n, stats);
    stats.sine_fallbacks +=
        block_samples(phases, samples + start, n, block.largest <= VECTOR_SINE_MAX_PHASE);
    if (block.block_order) {
      samples_in_order(samples + start, n);
    }
  });
}

void next_phases(SweepState& sweep, double* phases, int32_t count, SynthesisStats& stats,
                 bool sample_order) {
  for_each_block(count, [&](int32_t start, int32_t n) {
    if (block_phases(sweep, phases + start, n, stats).block_order && sample_order) {
      phases_in_order(phases + start, n);
    }
  });
}

void skip(SweepState& sweep, int32_t count, SynthesisStats& stats) {
  for_each_block(count, [&](int32_t /*start*/, int32_t n) {
    ++stats.blocks;
    if (sweep.steps_left >= n && one_pass_phases<false>(sweep, nullptr, n)) {
      advance_within_half_cycle(sweep, n);
      ++stats.one_pass_phase_blocks;
    } else {
      sequential_phases(sweep, block_scratch.phases, n);
      ++stats.sequential_phase_blocks;
    }
  });
}

int32_t samples_from_phases(const double* phases, int16_t* samples, int32_t count) {
  int32_t fallbacks = 0;
  for_each_block(count, [&](int32_t start, int32_t n) {
    bool within_domain = true;
    for (int32_t i = start; i < start + n; ++i) {
      within_domain = within_domain && __builtin_fabs(phases[i]) <= VECTOR_SINE_MAX_PHASE;
    }
    fallbacks += block_samples(phases + start, samples + start, n, within_domain);
  });
  return fallbacks;
}

// The parts the tests and benchmarks take on their own.
const detail::LevelProbes PROBES{next_phases, sample_values, samples_from_phases};

}  // namespace

// The level's kernel, which the table of levels in synthesis.cpp finds by
// the level's name: the one thing here with external linkage.
extern const LevelKernel KERNEL{next_samples, skip, &PROBES};

}  // namespace SIREN_KERNEL_NAMESPACE

#if defined(SIREN_KERNEL_TARGET)
#if defined(__clang__)
SIREN_PRAGMA(clang attribute pop)
#else
SIREN_PRAGMA(GCC pop_options)
#endif
#endif
#undef SIREN_TARGET_PUSH
#undef SIREN_PRAGMA
