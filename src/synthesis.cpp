// The levels and the synthesis at one of them. One table, a row a level,
// gives the levels this program and processor have, the choice by name and
// the names in messages; SirenSynthesis then runs the chosen level's kernel,
// or the plain definition. The kernels are built for their instructions
// whatever processor builds the program, and one runs only where the
// processor reports what its row needs (cpu_features.hpp). A new level is
// its level file (listed in cmake/SirenVectorLevels.cmake), its row here
// and its value in SynthesisLevel.
#include "synthesis.hpp"

#include <algorithm>
#include <cstring>

#include "cpu_features.hpp"
#include "synthesis_levels.hpp"

// The levels' kernels, each defined in its level file where the build has
// it (cmake/SirenVectorLevels.cmake); only the rows of the levels built
// take their addresses.
extern const LevelKernel AVX512_KERNEL;
extern const LevelKernel AVX2_KERNEL;
extern const LevelKernel SSE2_KERNEL;
extern const LevelKernel NEON_KERNEL;

namespace {

#if SIREN_X86_LEVELS
#define SIREN_X86_KERNEL(kernel) &(kernel)
#else
#define SIREN_X86_KERNEL(kernel) nullptr
#endif
#if SIREN_ARM64_LEVELS
#define SIREN_ARM64_KERNEL(kernel) &(kernel)
#else
#define SIREN_ARM64_KERNEL(kernel) nullptr
#endif

struct LevelRow {
  SynthesisLevel level;
  const char* name;           // as SIREN_SIMD takes it
  const LevelKernel* kernel;  // null: the plain definition, or not built here
  bool X86Features::*needs;   // what the processor must report; null: nothing
};

// Every level, best first, the plain definition last. SSE2 needs nothing of
// the processor: every x86 build is compiled for it (-msse2), the plain code
// included; every ARM64 processor has Advanced SIMD.
constexpr LevelRow LEVELS[] = {
    {SynthesisLevel::AVX512, "avx512", SIREN_X86_KERNEL(AVX512_KERNEL), &X86Features::avx512},
    {SynthesisLevel::AVX2, "avx2", SIREN_X86_KERNEL(AVX2_KERNEL), &X86Features::avx2_fma},
    {SynthesisLevel::SSE2, "sse2", SIREN_X86_KERNEL(SSE2_KERNEL), nullptr},
    {SynthesisLevel::NEON, "neon", SIREN_ARM64_KERNEL(NEON_KERNEL), nullptr},
    {SynthesisLevel::PLAIN, "off", nullptr, nullptr},
};

#undef SIREN_X86_KERNEL
#undef SIREN_ARM64_KERNEL

const LevelRow* row_of(SynthesisLevel level) {
  for (const LevelRow& row : LEVELS) {
    if (row.level == level) {
      return &row;
    }
  }
  return nullptr;
}

bool runs_here(const LevelRow& row) {
  if (row.level == SynthesisLevel::PLAIN) {
    return true;
  }
  return row.kernel != nullptr && (row.needs == nullptr || x86_features().*row.needs);
}

// The kernels count in 32 bits; a piece is seldom longer than a slot.
constexpr int64_t LONGEST_KERNEL_PIECE = int64_t{1} << 24;

int32_t kernel_piece(int64_t left) {
  return static_cast<int32_t>(std::min(LONGEST_KERNEL_PIECE, left));
}

std::vector<SynthesisLevel> find_available_levels() {
  std::vector<SynthesisLevel> levels;
  for (const LevelRow& row : LEVELS) {
    if (runs_here(row)) {
      levels.push_back(row.level);
    }
  }
  return levels;
}

}  // namespace

const LevelKernel* level_kernel(SynthesisLevel level) {
  const LevelRow* row = row_of(level);
  return row == nullptr ? nullptr : row->kernel;
}

const char* synthesis_level_name(SynthesisLevel level) {
  const LevelRow* row = row_of(level);
  return row == nullptr ? "?" : row->name;
}

std::vector<const char*> known_level_names() {
  std::vector<const char*> names;
  for (const LevelRow& row : LEVELS) {
    names.push_back(row.name);
  }
  return names;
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
  for (const LevelRow& row : LEVELS) {
    if (std::strcmp(name, row.name) == 0) {
      const auto& levels = available_levels();
      if (std::find(levels.begin(), levels.end(), row.level) == levels.end()) {
        return LevelChoice::NOT_AVAILABLE;
      }
      *level = row.level;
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

// For the tests only.
void render_siren(const SirenSettings& settings, int16_t* samples, int64_t count,
                  SynthesisLevel level) {
  SirenSynthesis synthesis(settings, level);
  synthesis.next(samples, count);
}
