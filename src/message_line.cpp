// A message put together byte by byte in its own buffer.
#include "message_line.hpp"

#include "platform_terminal.hpp"

void MessageLine::put(char c) {
  if (length_ < CAPACITY) {
    line_[length_++] = c;
  }
}

MessageLine& MessageLine::text(std::string_view text) {
  for (const char c : text) {
    put(c);
  }
  return *this;
}

MessageLine& MessageLine::number(int64_t value) {
  // Digits from the least significant, into a buffer of their own; the
  // magnitude as unsigned, so that the most negative value has one.
  char digits[20];
  int count = 0;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    put('-');
  }
  while (count > 0) {
    put(digits[--count]);
  }
  return *this;
}

MessageLine& MessageLine::shown(std::string_view text) {
  constexpr char HEX[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      this->text("\\\\");
    } else if (byte == '\n') {
      this->text("\\n");
    } else if (byte == '\t') {
      this->text("\\t");
    } else if (byte == '\r') {
      this->text("\\r");
    } else if (byte >= 0x20 && byte < 0x7F) {
      put(c);
    } else {
      const char escaped[] = {'\\', 'x', HEX[byte >> 4], HEX[byte & 0xFu]};
      this->text(std::string_view(escaped, sizeof escaped));
    }
  }
  return *this;
}

void MessageLine::write() {
  line_[length_] = '\n';
  platform_write_error(line_, length_ + 1);
}
