// The running phase of the sweep, exactly as the one-sample-at-a-time loop
// computes it, a block of samples at a time.
#pragma once

#include <cstdint>

#include "siren.hpp"

// Samples that the phases are worked on at a time.
inline constexpr int32_t PHASE_BLOCK_SAMPLES = 512;

// The phases of the sweep in order, a piece of any length at a time.
class SweepPhases {
 public:
  explicit SweepPhases(const SirenSettings& settings);

  // Writes the phases of the next count samples, in sample order. Returns the
  // largest magnitude among them.
  double next(double* phases, int32_t count);

  // The same in block order, which is cheaper to compute: the piece is
  // worked on in blocks of PHASE_BLOCK_SAMPLES, and where
  // one_pass_phases_available(), each whole group of 64 samples in a block
  // is stored lane by lane (the phase of its sample 8l + i at 8i + l);
  // elsewhere block order is sample order. Whatever is computed from these
  // one for one (the samples) is put back in sample order by
  // put_in_sample_order, given the same count.
  double next_in_block_order(double* phases, int32_t count);

  // Blocks whose phases had to be summed one addition at a time so far.
  int64_t sequential_blocks() const { return sequential_blocks_; }
  // Blocks whose phases were computed in one pass so far.
  int64_t one_pass_blocks() const { return one_pass_blocks_; }

  // Where the sweep stands before the next sample.
  struct State {
    double slope;
    double low_hz;
    int32_t half_cycle;
    int32_t triangle;    // position on the triangle, 0 ... half_cycle
    int32_t direction;   // +1 while rising, -1 while falling
    int32_t steps_left;  // samples until the direction turns
    double phase;
  };

 private:
  State state_;
  int64_t sequential_blocks_ = 0;
  int64_t one_pass_blocks_ = 0;
};

// Puts count samples, computed one for one from phases that
// SweepPhases::next_in_block_order wrote with the same count, in sample
// order.
void put_in_sample_order(int16_t* samples, int32_t count);

// Whether this build, on this processor, computes the phases of a block
// within one run of the sweep in a single pass (x86-64 with AVX-512, chosen
// when the program loads) rather than in separate passes over the block.
bool one_pass_phases_available();
