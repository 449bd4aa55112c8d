// text[n] of the system's records: a zero-terminated text in a field of n bytes. Assigning a
// longer text keeps its first n-1 characters, so the field is always terminated.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

template <std::size_t N>
struct TextField {
  static_assert(N >= 1, "a text field holds at least its terminating zero");
  char data[N] = {};

  static constexpr std::size_t capacity() { return N - 1; }

  void assign(std::string_view text) {
    const std::size_t count = text.size() < N - 1 ? text.size() : N - 1;
    if (count != 0) std::memcpy(data, text.data(), count);
    std::memset(data + count, 0, N - count);
  }
  TextField& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  void clear() { std::memset(data, 0, N); }

  std::size_t size() const { return ::strnlen(data, N); }
  bool empty() const { return data[0] == '\0'; }
  const char* c_str() const { return data; }
  std::string_view view() const { return std::string_view(data, size()); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const TextField& field, std::string_view text) { return field.view() == text; }
};
