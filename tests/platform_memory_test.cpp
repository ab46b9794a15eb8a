// Prefaulting is only a hint to the system: whatever range it is given,
// aligned to pages or not, the memory must read back exactly as before.
#include "platform_memory.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

namespace {

unsigned char pattern_byte(size_t i) { return static_cast<unsigned char>(i * 131 + 7); }

TEST(PlatformPrefault, LeavesMemoryAsItWas) {
  // Large enough that many whole pages lie inside, however it is aligned.
  constexpr size_t SIZE = (size_t{1} << 20) + 333;
  struct Range {
    size_t begin;
    size_t bytes;
  };
  const Range ranges[] = {
      {0, SIZE}, {1, SIZE - 2}, {4095, 8194}, {12345, 100}, {0, 0}, {SIZE - 1, 1},
  };
  std::vector<unsigned char> memory(SIZE);
  for (size_t i = 0; i < SIZE; ++i) {
    memory[i] = pattern_byte(i);
  }
  for (const Range& range : ranges) {
    SCOPED_TRACE(testing::Message() << "from " << range.begin << ", " << range.bytes << " bytes");
    platform_prefault(memory.data() + range.begin, range.bytes);
    size_t changed = 0;
    for (size_t i = 0; i < SIZE; ++i) {
      changed += memory[i] != pattern_byte(i) ? size_t{1} : size_t{0};
    }
    EXPECT_EQ(changed, 0u);
  }
}

TEST(PlatformPrefault, FreshMemoryStaysZero) {
  // calloc hands out a block this large untouched, as the sample buffer is.
  constexpr size_t SIZE = size_t{3} << 20;
  auto* memory = static_cast<unsigned char*>(std::calloc(SIZE, 1));
  ASSERT_NE(memory, nullptr);
  platform_prefault(memory + 100, SIZE - 200);
  size_t nonzero = 0;
  for (size_t i = 0; i < SIZE; ++i) {
    nonzero += memory[i] != 0 ? size_t{1} : size_t{0};
  }
  std::free(memory);
  EXPECT_EQ(nonzero, 0u);
}

}  // namespace
