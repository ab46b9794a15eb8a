// What an x86 processor and its system offer the vector levels: the
// processor's cpuid answers and the register sets the system saves (xgetbv),
// asked once, and the decision from them, which the tests make from answers
// of their own. Nothing here knows the levels; synthesis.cpp's table says
// which of these each level needs.
#pragma once

#include <cstdint>

// What the processor answered about itself (cpuid), as far as the levels
// need it.
struct X86Answers {
  uint32_t highest_leaf = 0;
  uint32_t leaf1_ecx = 0;
  uint32_t leaf7_ebx = 0;  // leaf 7, subleaf 0
};

// The instruction sets that the processor and the system offer, beyond the
// SSE2 that every x86 build of the program is compiled for.
struct X86Features {
  bool avx2_fma = false;           // AVX2 and FMA, the system saving the 256-bit registers
  bool avx512_f_dq_bw_vl = false;  // F, DQ, BW and VL besides, the 512-bit registers saved
};

// Decides from the answers. read_saved_register_sets reads XCR0, which
// faults unless the processor reports OSXSAVE: it is called only then.
X86Features x86_features_from(const X86Answers& answers, uint64_t (*read_saved_register_sets)());

// This processor's, asked on first use; none in a build without the x86
// levels (another processor family, or no vector levels at all).
const X86Features& x86_features();
