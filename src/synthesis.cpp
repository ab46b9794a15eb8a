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
// What the processor and the system offer the x86 levels. The compiler
// runtime's reader (__builtin_cpu_supports) asks the processor about twenty
// questions when the program starts, and where a hypervisor answers each
// one that took 0.15 ms, 7 % of a default run (docs/performance.md); the
// levels need three answers.
struct X86Features {
  bool sse2 = false;
  bool avx2_fma = false;  // AVX2 and FMA, with the system saving 256-bit registers
  bool avx512 = false;    // F, DQ, BW and VL besides, with the 512-bit registers saved
};

// The registers the system saves on a switch (XCR0); only where the
// processor says it can be read (OSXSAVE).
uint64_t saved_register_sets() {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

X86Features read_x86_features() {
  X86Features features;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  const unsigned highest_leaf = eax;
  if (highest_leaf < 1) {
    return features;
  }
  __cpuid(1, eax, ebx, ecx, edx);
  features.sse2 = (edx & bit_SSE2) != 0;
  const bool fma = (ecx & bit_FMA) != 0;
  if (highest_leaf < 7 || (ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) {
    return features;
  }
  const uint64_t saved = saved_register_sets();
  constexpr uint64_t SSE_AND_AVX_STATE = 0x6;  // XMM and the upper YMM halves
  constexpr uint64_t AVX512_STATE = 0xe0;      // opmasks, upper ZMM halves, ZMM16-31
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  features.avx2_fma =
      (saved & SSE_AND_AVX_STATE) == SSE_AND_AVX_STATE && (ebx & bit_AVX2) != 0 && fma;
  constexpr unsigned AVX512_FOUR = bit_AVX512F | bit_AVX512DQ | bit_AVX512BW | bit_AVX512VL;
  features.avx512 = features.avx2_fma && (saved & AVX512_STATE) == AVX512_STATE &&
                    (ebx & AVX512_FOUR) == AVX512_FOUR;
  return features;
}

const X86Features& x86_features() {
  static const X86Features features = read_x86_features();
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
