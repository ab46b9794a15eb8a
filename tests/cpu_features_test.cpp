// The x86 instruction sets decided from what the processor answers and
// which registers the system saves: a table of answers, each with what it
// must give and whether XCR0 may be read at all.
#include "cpu_features.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Bits as the processor manuals number them, spelt out here rather than
// taken from the code under test.
constexpr uint32_t FMA = 1U << 12, OSXSAVE = 1U << 27, AVX = 1U << 28;  // leaf 1, ECX
constexpr uint32_t AVX2 = 1U << 5, AVX512F = 1U << 16, AVX512DQ = 1U << 17, AVX512BW = 1U << 30,
                   AVX512VL = 1U << 31;  // leaf 7, EBX
constexpr uint32_t ALL_ECX = FMA | OSXSAVE | AVX;
constexpr uint32_t ALL_LEAF7 = AVX2 | AVX512F | AVX512DQ | AVX512BW | AVX512VL;
constexpr uint64_t ALL_SAVED = 0xe7;  // x87, XMM, YMM, opmasks and both ZMM parts

uint64_t xcr0_given = 0;
int xcr0_reads = 0;
uint64_t read_given_xcr0() {
  ++xcr0_reads;
  return xcr0_given;
}

TEST(X86Features, FollowTheProcessorsAnswersAndTheSavedRegisters) {
  struct Case {
    const char* what;
    X86Answers answers;
    uint64_t xcr0;
    bool may_read_xcr0;  // xgetbv faults unless OSXSAVE is reported
    bool avx2, avx512;
  };
  const Case cases[] = {
      {"everything", {13, ALL_ECX, ALL_LEAF7}, ALL_SAVED, true, true, true},
      {"no leaf 1", {0, ALL_ECX, ALL_LEAF7}, ALL_SAVED, false, false, false},
      {"nothing beyond SSE2", {13, 0, 0}, ALL_SAVED, false, false, false},
      {"leaf 7 beyond the highest", {6, ALL_ECX, ALL_LEAF7}, ALL_SAVED, false, false, false},
      {"no OSXSAVE", {13, FMA | AVX, ALL_LEAF7}, ALL_SAVED, false, false, false},
      {"no AVX", {13, FMA | OSXSAVE, ALL_LEAF7}, ALL_SAVED, false, false, false},
      {"no FMA", {13, OSXSAVE | AVX, ALL_LEAF7}, ALL_SAVED, true, false, false},
      {"no AVX2", {13, ALL_ECX, ALL_LEAF7 & ~AVX2}, ALL_SAVED, true, false, false},
      {"YMM not saved", {13, ALL_ECX, ALL_LEAF7}, 0x3, true, false, false},
      {"ZMM not saved", {13, ALL_ECX, ALL_LEAF7}, 0x7, true, true, false},
      {"opmasks not saved", {13, ALL_ECX, ALL_LEAF7}, 0xc7, true, true, false},
      {"upper ZMM halves not saved", {13, ALL_ECX, ALL_LEAF7}, 0xa7, true, true, false},
      {"ZMM16-31 not saved", {13, ALL_ECX, ALL_LEAF7}, 0x67, true, true, false},
      {"no AVX-512 F", {13, ALL_ECX, ALL_LEAF7 & ~AVX512F}, ALL_SAVED, true, true, false},
      {"no AVX-512 DQ", {13, ALL_ECX, ALL_LEAF7 & ~AVX512DQ}, ALL_SAVED, true, true, false},
      {"no AVX-512 BW", {13, ALL_ECX, ALL_LEAF7 & ~AVX512BW}, ALL_SAVED, true, true, false},
      {"no AVX-512 VL", {13, ALL_ECX, ALL_LEAF7 & ~AVX512VL}, ALL_SAVED, true, true, false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xcr0_given = c.xcr0;
    xcr0_reads = 0;
    const X86Features got = x86_features_from(c.answers, read_given_xcr0);
    EXPECT_EQ(got.avx2_fma, c.avx2);
    EXPECT_EQ(got.avx512_f_dq_bw_vl, c.avx512);
    if (!c.may_read_xcr0) {
      EXPECT_EQ(xcr0_reads, 0);
    }
  }
}

}  // namespace
