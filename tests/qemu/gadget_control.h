// The guest programs' side of qx_usb_gadget's control FIFO (its commands are listed at the top of
// tests/qemu/gadget/main.cpp).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace qxgadget {

inline constexpr const char* kControlFifo = "/tmp/qxgadget";

// Sends one command line and waits until the gadget program has carried it out; true when it
// reports success.
inline bool GadgetCommand(const std::string& line, const std::string& fifo = kControlFifo, int wait_ms = 10000) {
  auto done_lines = [&fifo] {
    std::ifstream in(fifo + ".done");
    std::string text;
    int count = 0;
    std::string last;
    while (std::getline(in, text)) {
      ++count;
      last = text;
    }
    return std::make_pair(count, last);
  };
  const int before = done_lines().first;
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return false;
  for (int waited = 0; waited < wait_ms; waited += 10) {
    const auto [count, last] = done_lines();
    if (count > before) return last == line + " ok";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace qxgadget
