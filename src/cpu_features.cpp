// Asking the processor what it has: three cpuid leaves and XCR0, once.
#include "cpu_features.hpp"

#if SIREN_X86_LEVELS
#include <cpuid.h>
#endif

namespace {

#if SIREN_X86_LEVELS
// XCR0: the register sets the system saves on a switch. xgetbv faults
// unless the processor reports OSXSAVE; volatile, so that it stays behind
// that test.
uint64_t read_saved_register_sets() {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__ __volatile__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

// Three questions (leaves 0, 1 and 7). The compiler runtime's reader
// (__builtin_cpu_supports) asks a dozen as the program starts, each slow
// where a hypervisor answers it.
X86Answers ask_processor() {
  X86Answers answers;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  answers.highest_leaf = eax;
  if (answers.highest_leaf >= 1) {
    __cpuid(1, eax, ebx, ecx, edx);
    answers.leaf1_ecx = ecx;
  }
  if (answers.highest_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    answers.leaf7_ebx = ebx;
  }
  return answers;
}
#endif

}  // namespace

X86Features x86_features_from(const X86Answers& answers, uint64_t (*read_saved_register_sets)()) {
  // The bits as the processor manuals number them.
  constexpr uint32_t FMA = 1U << 12;      // leaf 1, ECX
  constexpr uint32_t OSXSAVE = 1U << 27;  // leaf 1, ECX: the system has enabled xgetbv
  constexpr uint32_t AVX = 1U << 28;      // leaf 1, ECX
  constexpr uint32_t AVX2 = 1U << 5;      // leaf 7, EBX
  constexpr uint32_t AVX512_FOUR = (1U << 16) | (1U << 17) | (1U << 30) | (1U << 31);  // F DQ BW VL
  constexpr uint64_t AVX_STATE = 0x6;      // XMM and the upper YMM halves
  constexpr uint64_t AVX512_STATE = 0xe0;  // opmasks, upper ZMM halves, ZMM16-31

  X86Features features;
  if (answers.highest_leaf < 7 || (answers.leaf1_ecx & OSXSAVE) == 0 ||
      (answers.leaf1_ecx & AVX) == 0) {
    return features;
  }
  const uint64_t saved = read_saved_register_sets();
  features.avx2_fma = (saved & AVX_STATE) == AVX_STATE && (answers.leaf7_ebx & AVX2) != 0 &&
                      (answers.leaf1_ecx & FMA) != 0;
  features.avx512_f_dq_bw_vl = features.avx2_fma && (saved & AVX512_STATE) == AVX512_STATE &&
                               (answers.leaf7_ebx & AVX512_FOUR) == AVX512_FOUR;
  return features;
}

const X86Features& x86_features() {
#if SIREN_X86_LEVELS
  static const X86Features features = x86_features_from(ask_processor(), read_saved_register_sets);
#else
  static const X86Features features;
#endif
  return features;
}
