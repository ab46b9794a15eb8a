// A one-line message for standard error, put together in a buffer of fixed
// size and written in one piece: it needs no more stack or memory than the
// buffer, so a run that is short of both can still say why it failed, and
// text from outside (an environment variable, an argument) is shown
// escaped, so that the message stays one line and sends nothing to the
// terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class MessageLine {
 public:
  // The longest message kept; what goes past it is cut.
  static constexpr size_t CAPACITY = 400;

  // Our own text, as it stands.
  MessageLine& text(std::string_view text);
  // A whole number in decimal.
  MessageLine& number(int64_t value);
  // Text from outside: printable ASCII as it stands but for the backslash,
  // which is doubled; every other byte escaped as \n, \t, \r or \xHH.
  MessageLine& shown(std::string_view text);

  // For the tests: the message so far, without the line feed that write
  // adds.
  std::string_view view() const { return {line_, length_}; }

  // Ends the line and writes it to standard error.
  void write();

 private:
  void put(char c);

  char line_[CAPACITY + 1];  // and the line feed
  size_t length_ = 0;
};
