/*
 * Steps a serial number held as text, digit by digit from the right in the caller's buffer,
 * without changing its length.
 */
#include "qxlib/config/serial_number.h"

std::size_t SerialTextLength(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0' && text[length] != '\n') ++length;
  return length;
}

void IncrementHexString(char* text) {
  for (std::size_t i = SerialTextLength(text); i-- > 0;) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c == 'F') {
      // The carry moves on to the left: "1af" ends as "1B0". An empty text never enters the loop
      // and stays empty.
      text[i] = '0';
      continue;
    }
    if (c >= '0' && c <= '8') {
      text[i] = char(c + 1);
    } else if (c == '9') {
      text[i] = 'A';
    } else if (c >= 'A' && c <= 'E') {
      text[i] = char(c + 1);
    } else {
      text[i] = '0';
    }
    return;
  }
}

void IncrementDecimalString(char* text) {
  for (std::size_t i = SerialTextLength(text); i-- > 0;) {
    const char c = text[i];
    if (c == '9') {
      text[i] = '0';
      continue;
    }
    text[i] = (c >= '0' && c <= '8') ? char(c + 1) : '0';
    return;
  }
}
