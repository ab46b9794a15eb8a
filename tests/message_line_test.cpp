// Failure messages put together without allocating: numbers, outside text
// shown escaped, and a message past the buffer cut rather than overrun.
#include "message_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(MessageLine, WritesNumbersInDecimal) {
  struct Case {
    int64_t value;
    const char* text;
  };
  // The last value has no positive counterpart in int64_t, so a conversion that simply negates
  // negative numbers would overflow on it.
  const Case cases[] = {{0, "0"},
                        {7, "7"},
                        {-3, "-3"},
                        {4869, "4869"},
                        {-2147483648, "-2147483648"},
                        {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
                        {std::numeric_limits<int64_t>::min(), "-9223372036854775808"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MessageLine line;
    line.number(c.value);
    EXPECT_EQ(line.view(), c.text);
  }
}

TEST(MessageLine, ShowsOutsideTextEscapedOnOneLine) {
  struct Case {
    // A std::string carries its length, so a case can hold a NUL byte; the seven-byte "nul\0end"
    // would end after three as a C string.
    std::string given;
    const char* shown;
  };
  // Backslashes are doubled so that a literal one can't be mistaken for the start of an escape.
  // Bytes from 0x7f up appear singly in hex, even where two form one UTF-8 character.
  const Case cases[] = {
      {"avx2", "avx2"},
      {"a b~", "a b~"},
      {"x\nsiren: wrote", "x\\nsiren: wrote"},
      {"\t\r", "\\t\\r"},
      {"\x1b[2J", "\\x1b[2J"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x7f\xc3\xa9\xff", "\\x7f\\xc3\\xa9\\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    MessageLine line;
    line.text("[").shown(c.given).text("]");
    EXPECT_EQ(line.view(), std::string("[") + c.shown + "]");
  }
}

TEST(MessageLine, CutsWhatGoesPastItsBuffer) {
  MessageLine line;
  // Each newline takes two characters once escaped, so this asks for 7 + 2000 characters.
  line.text("siren: ").shown(std::string(1000, '\n'));
  ASSERT_EQ(line.view().size(), MessageLine::CAPACITY);
  EXPECT_EQ(line.view().substr(0, 9), "siren: \\n");
}

}  // namespace
