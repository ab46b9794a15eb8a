// The levels and the synthesis at one of them. One table, a row a level,
// gives the levels this program and processor have, the choice by name and
// the names in messages; SirenSynthesis then runs the chosen level's kernel,
// or the plain definition. The kernels are built for their instructions
// whatever processor builds the program, and one runs only where the
// processor reports what its row needs (cpu_features.hpp). A new level is
// its level file, src/levels/<family>/<name>.cpp, and its row here.
#include "synthesis.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "cpu_features.hpp"
#include "synthesis_detail.hpp"
#include "synthesis_levels.hpp"

// Every vector level, best first: its name, which SIREN_SIMD takes and which
// names its level file and its kernel's namespace; the processor family its
// level file is built for (cmake/SirenVectorLevels.cmake builds a family's
// files where the build has that family's levels); and what the processor
// must report, or nullptr where every processor of the family can run it.
// SSE2 needs nothing: every x86 build is compiled for it (-msse2), the plain
// code included; every ARM64 processor has Advanced SIMD.
#define SIREN_VECTOR_LEVELS(LEVEL)                    \
  LEVEL(avx512, X86, &X86Features::avx512_f_dq_bw_vl) \
  LEVEL(avx2, X86, &X86Features::avx2_fma)            \
  LEVEL(sse2, X86, nullptr)                           \
  LEVEL(neon, ARM64, nullptr)

// Each level's kernel, defined by its level file where the build has its
// family; only the rows of the families built take their addresses.
#define SIREN_DECLARE_KERNEL(name, family, needs) \
  namespace name {                                \
  extern const LevelKernel KERNEL;                \
  }
SIREN_VECTOR_LEVELS(SIREN_DECLARE_KERNEL)
#undef SIREN_DECLARE_KERNEL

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
  const char* name;           // as SIREN_SIMD takes it
  const LevelKernel* kernel;  // null: not built here
  bool X86Features::*needs;   // what the processor must report; null: nothing
};

#define SIREN_LEVEL_ROW(name, family, needs) {#name, SIREN_##family##_KERNEL(name::KERNEL), needs},
constexpr LevelRow VECTOR_LEVELS[] = {SIREN_VECTOR_LEVELS(SIREN_LEVEL_ROW)};
#undef SIREN_LEVEL_ROW
#undef SIREN_X86_KERNEL
#undef SIREN_ARM64_KERNEL

// The plain definition's name; it has no row, as it has no kernel and runs
// everywhere.
constexpr const char* PLAIN_NAME = "off";

// Every name, the plain definition's last, for the usage text.
#define SIREN_LEVEL_NAME(name, family, needs) #name,
constexpr const char* KNOWN_LEVEL_NAMES[] = {SIREN_VECTOR_LEVELS(SIREN_LEVEL_NAME) PLAIN_NAME};
#undef SIREN_LEVEL_NAME

static_assert(std::size(VECTOR_LEVELS) < LevelList::CAPACITY,
              "a LevelList must hold every level of the table and the plain definition");

// The longest names message: "auto", and every name with the longer
// separator before it, " or ".
constexpr size_t longest_level_names() {
  size_t length = std::string_view("auto").size();
  for (const char* name : KNOWN_LEVEL_NAMES) {
    length += std::string_view(" or ").size() + std::string_view(name).size();
  }
  return length;
}

bool runs_with(const LevelRow& row, const X86Features& features) {
  return row.kernel != nullptr && (row.needs == nullptr || features.*row.needs);
}

// The kernels count in 32 bits; a piece is seldom longer than a slot.
constexpr int64_t LONGEST_KERNEL_PIECE = int64_t{1} << 24;

// Calls piece(start, length) for each piece of count samples in turn, each
// short enough for a kernel to count.
template <typename Piece>
void for_each_kernel_piece(int64_t count, Piece piece) {
  for (int64_t start = 0; start < count; start += LONGEST_KERNEL_PIECE) {
    piece(start, static_cast<int32_t>(std::min(LONGEST_KERNEL_PIECE, count - start)));
  }
}

}  // namespace

// The table's side of a level: a vector level is its row's place in the
// table, counted from 1; 0 is the plain definition.
struct LevelTable {
  static SynthesisLevel level_of_row(size_t row) {
    return SynthesisLevel(static_cast<uint8_t>(row + 1));
  }

  static const LevelRow* row_of(SynthesisLevel level) {
    const size_t place = level.place_;
    return place == 0 || place > std::size(VECTOR_LEVELS) ? nullptr : &VECTOR_LEVELS[place - 1];
  }

  static LevelList levels_for(const X86Features& features) {
    LevelList levels;
    for (size_t row = 0; row < std::size(VECTOR_LEVELS); ++row) {
      if (runs_with(VECTOR_LEVELS[row], features)) {
        levels.levels_[levels.size_++] = level_of_row(row);
      }
    }
    levels.levels_[levels.size_++] = SynthesisLevel::PLAIN;
    return levels;
  }
};

const LevelKernel* level_kernel(SynthesisLevel level) {
  const LevelRow* row = LevelTable::row_of(level);
  return row == nullptr ? nullptr : row->kernel;
}

const char* synthesis_level_name(SynthesisLevel level) {
  if (level == SynthesisLevel::PLAIN) {
    return PLAIN_NAME;
  }
  const LevelRow* row = LevelTable::row_of(level);
  return row == nullptr ? "?" : row->name;
}

std::span<const char* const> known_level_names() { return KNOWN_LEVEL_NAMES; }

LevelList levels_for(const X86Features& features) { return LevelTable::levels_for(features); }

const LevelList& available_levels() {
  static const LevelList levels = levels_for(x86_features());
  return levels;
}

SynthesisLevel best_level() { return available_levels().front(); }

LevelChoice choose_level(const char* name, SynthesisLevel* level) {
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, "auto") == 0) {
    *level = best_level();
    return LevelChoice::CHOSEN;
  }
  for (const SynthesisLevel available : available_levels()) {
    if (std::strcmp(name, synthesis_level_name(available)) == 0) {
      *level = available;
      return LevelChoice::CHOSEN;
    }
  }
  for (const LevelRow& row : VECTOR_LEVELS) {
    if (std::strcmp(name, row.name) == 0) {
      return LevelChoice::NOT_AVAILABLE;
    }
  }
  return LevelChoice::UNKNOWN_NAME;
}

void write_level_names(const LevelList& levels, char* text, size_t size) {
  size_t length = 0;
  const auto append = [&](const char* part) {
    for (; *part != '\0' && length + 1 < size; ++part) {
      text[length++] = *part;
    }
  };
  append("auto");
  for (size_t i = 0; i < levels.size(); ++i) {
    append(i + 1 == levels.size() ? " or " : ", ");
    append(synthesis_level_name(levels[i]));
  }
  text[length] = '\0';
}

const char* available_level_names() {
  // Written once, into a buffer that holds the longest.
  struct Names {
    char text[longest_level_names() + 1];
  };
  static const Names names = [] {
    Names written;
    write_level_names(available_levels(), written.text, sizeof written.text);
    return written;
  }();
  return names.text;
}

SirenSynthesis::SirenSynthesis(const SirenSettings& settings, SynthesisLevel level)
    : kernel_(level_kernel(level)), plain_(settings), sweep_(sweep_start(settings)) {}

void SirenSynthesis::next(int16_t* samples, int64_t count) {
  if (kernel_ == nullptr) {
    plain_.next(samples, count);
    return;
  }
  for_each_kernel_piece(count, [&](int64_t start, int32_t length) {
    kernel_->next_samples(sweep_, samples + start, length, stats_);
  });
}

void SirenSynthesis::skip(int64_t count) {
  if (kernel_ == nullptr) {
    plain_.skip(count);
    return;
  }
  for_each_kernel_piece(
      count, [&](int64_t /*start*/, int32_t length) { kernel_->skip(sweep_, length, stats_); });
}

namespace detail {

void render_siren(const SirenSettings& settings, int16_t* samples, int64_t count,
                  SynthesisLevel level) {
  SirenSynthesis synthesis(settings, level);
  synthesis.next(samples, count);
}

const LevelProbes* level_probes(SynthesisLevel level) {
  const LevelKernel* const kernel = level_kernel(level);
  return kernel == nullptr ? nullptr : kernel->probes;
}

}  // namespace detail
