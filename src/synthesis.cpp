// Choosing the level: the one place that asks the processor what it has.
// The levels' kernels are built for their instructions whatever processor
// builds the program, and one runs only where the processor reports all the
// instructions its file was built with.
#include "synthesis.hpp"

#include <algorithm>
#include <cstring>

#if SIREN_X86_LEVELS
#include <cpuid.h>
#endif

#include "synthesis_levels.hpp"

namespace {

struct LevelName {
  SynthesisLevel level;
  const char* name;
};

// Every level, best first.
constexpr LevelName LEVELS[] = {
    {SynthesisLevel::AVX512, "avx512"}, {SynthesisLevel::AVX2, "avx2"},
    {SynthesisLevel::SSE2, "sse2"},     {SynthesisLevel::NEON, "neon"},
    {SynthesisLevel::PLAIN, "off"},
};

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
// (__builtin_cpu_supports) asks a dozen as the program starts, and where a
// hypervisor answers them each takes microseconds (docs/design.md).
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
    answers.leaf1_edx = edx;
  }
  if (answers.highest_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    answers.leaf7_ebx = ebx;
  }
  return answers;
}

const X86Features& x86_features() {
  static const X86Features features = x86_features_from(ask_processor(), read_saved_register_sets);
  return features;
}
#endif

// Whether the processor runs the level's instructions: the same sets the
// level files are built for (SIREN_KERNEL_TARGET in each), and whether the
// system saves the registers they use.
bool processor_runs(SynthesisLevel level) {
  switch (level) {
    case SynthesisLevel::PLAIN:
      return true;
#if SIREN_X86_LEVELS
    case SynthesisLevel::SSE2:
      return x86_features().sse2;
    case SynthesisLevel::AVX2:
      return x86_features().avx2_fma;
    case SynthesisLevel::AVX512:
      return x86_features().avx512;
#endif
#if SIREN_NEON_LEVEL
    case SynthesisLevel::NEON:
      return true;  // every ARM64 processor has Advanced SIMD
#endif
    default:
      return false;
  }
}

// The kernels count in 32 bits; a piece is seldom longer than a slot.
constexpr int64_t LONGEST_KERNEL_PIECE = int64_t{1} << 24;

int32_t kernel_piece(int64_t left) {
  return static_cast<int32_t>(std::min(LONGEST_KERNEL_PIECE, left));
}

std::vector<SynthesisLevel> find_available_levels() {
  std::vector<SynthesisLevel> levels;
  for (const LevelName& entry : LEVELS) {
    if ((entry.level == SynthesisLevel::PLAIN || level_kernel(entry.level) != nullptr) &&
        processor_runs(entry.level)) {
      levels.push_back(entry.level);
    }
  }
  return levels;
}

}  // namespace

X86Features x86_features_from(const X86Answers& answers, uint64_t (*read_saved_register_sets)()) {
  // The bits as the processor manuals number them.
  constexpr uint32_t SSE2 = 1U << 26;     // leaf 1, EDX
  constexpr uint32_t FMA = 1U << 12;      // leaf 1, ECX
  constexpr uint32_t OSXSAVE = 1U << 27;  // leaf 1, ECX: the system has enabled xgetbv
  constexpr uint32_t AVX = 1U << 28;      // leaf 1, ECX
  constexpr uint32_t AVX2 = 1U << 5;      // leaf 7, EBX
  constexpr uint32_t AVX512_FOUR = (1U << 16) | (1U << 17) | (1U << 30) | (1U << 31);  // F DQ BW VL
  constexpr uint64_t AVX_STATE = 0x6;      // XMM and the upper YMM halves
  constexpr uint64_t AVX512_STATE = 0xe0;  // opmasks, upper ZMM halves, ZMM16-31

  X86Features features;
  if (answers.highest_leaf < 1) {
    return features;
  }
  features.sse2 = (answers.leaf1_edx & SSE2) != 0;
  if (answers.highest_leaf < 7 || (answers.leaf1_ecx & OSXSAVE) == 0 ||
      (answers.leaf1_ecx & AVX) == 0) {
    return features;
  }
  const uint64_t saved = read_saved_register_sets();
  features.avx2_fma = (saved & AVX_STATE) == AVX_STATE && (answers.leaf7_ebx & AVX2) != 0 &&
                      (answers.leaf1_ecx & FMA) != 0;
  features.avx512 = features.avx2_fma && (saved & AVX512_STATE) == AVX512_STATE &&
                    (answers.leaf7_ebx & AVX512_FOUR) == AVX512_FOUR;
  return features;
}

const LevelKernel* level_kernel(SynthesisLevel level) {
  switch (level) {
#if SIREN_X86_LEVELS
    case SynthesisLevel::SSE2:
      return &SSE2_KERNEL;
    case SynthesisLevel::AVX2:
      return &AVX2_KERNEL;
    case SynthesisLevel::AVX512:
      return &AVX512_KERNEL;
#endif
#if SIREN_NEON_LEVEL
    case SynthesisLevel::NEON:
      return &NEON_KERNEL;
#endif
    default:
      return nullptr;
  }
}

const char* synthesis_level_name(SynthesisLevel level) {
  for (const LevelName& entry : LEVELS) {
    if (entry.level == level) {
      return entry.name;
    }
  }
  return "?";
}

const std::vector<SynthesisLevel>& available_levels() {
  static const std::vector<SynthesisLevel> levels = find_available_levels();
  return levels;
}

SynthesisLevel best_level() { return available_levels().front(); }

LevelChoice choose_level(const char* name, SynthesisLevel* level) {
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, "auto") == 0) {
    *level = best_level();
    return LevelChoice::CHOSEN;
  }
  for (const LevelName& entry : LEVELS) {
    if (std::strcmp(name, entry.name) == 0) {
      const auto& levels = available_levels();
      if (std::find(levels.begin(), levels.end(), entry.level) == levels.end()) {
        return LevelChoice::NOT_AVAILABLE;
      }
      *level = entry.level;
      return LevelChoice::CHOSEN;
    }
  }
  return LevelChoice::UNKNOWN_NAME;
}

std::string available_level_names() {
  std::string names = "auto";
  const auto& levels = available_levels();
  for (size_t i = 0; i < levels.size(); ++i) {
    names += i + 1 == levels.size() ? " or " : ", ";
    names += synthesis_level_name(levels[i]);
  }
  return names;
}

SirenSynthesis::SirenSynthesis(const SirenSettings& settings, SynthesisLevel level)
    : kernel_(level_kernel(level)), plain_(settings), sweep_(sweep_start(settings)) {}

void SirenSynthesis::next(int16_t* samples, int64_t count) {
  if (kernel_ == nullptr) {
    plain_.next(samples, count);
    return;
  }
  for (int64_t start = 0; start < count; start += LONGEST_KERNEL_PIECE) {
    kernel_->next_samples(sweep_, samples + start, kernel_piece(count - start), stats_);
  }
}

void SirenSynthesis::skip(int64_t count) {
  if (kernel_ == nullptr) {
    plain_.skip(count);
    return;
  }
  for (int64_t start = 0; start < count; start += LONGEST_KERNEL_PIECE) {
    kernel_->skip(sweep_, kernel_piece(count - start), stats_);
  }
}

void render_siren(const SirenSettings& settings, int16_t* samples, int64_t count,
                  SynthesisLevel level) {
  SirenSynthesis synthesis(settings, level);
  synthesis.next(samples, count);
}
