// Stepping the start serial number of a run in place.
#pragma once

#include <cstddef>

// Characters before the first zero or line feed.
std::size_t SerialTextLength(const char* text);

// Adds one to the hexadecimal text (the digits stepped are upper-cased; all 'F' wraps to all
// '0' at the same length). A character that is no hexadecimal digit becomes '0' and stops the
// carry.
void IncrementHexString(char* text);

// Adds one to the decimal text (all '9' wraps to all '0'). A character that is no digit becomes
// '0' and stops the carry.
void IncrementDecimalString(char* text);
