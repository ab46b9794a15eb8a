// Choosing the level: the one place that asks the processor what it has.
// The levels' kernels are built for their instructions whatever processor
// builds the program, and one runs only where the processor reports all the
// instructions its file was built with.
#include "synthesis.hpp"

#include <algorithm>
#include <cstring>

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

// Whether the processor runs the level's instructions: the same sets the
// level files are built for (SIREN_KERNEL_TARGET in each). The compiler's
// runtime also checks that the system saves the wider registers.
bool processor_runs(SynthesisLevel level) {
#if SIREN_X86_LEVELS
  __builtin_cpu_init();
#endif
  switch (level) {
    case SynthesisLevel::PLAIN:
      return true;
#if SIREN_X86_LEVELS
    case SynthesisLevel::SSE2:
      return __builtin_cpu_supports("sse2");
    case SynthesisLevel::AVX2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case SynthesisLevel::AVX512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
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
