// Simulated HID devices, among them the power-control board. The board's reports are answered by
// a responder; without one, every report comes back unchanged (report number 0 and the same 64
// data bytes), which is all the transport needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hid.h"

namespace simdrive {

constexpr std::size_t kHidReportLength = 65;

// A simulated HID device. By default it answers every written report with the same report
// (report number 0 and the 64 data bytes); a responder may build other replies.
class SimHidDevice {
 public:
  using Responder = std::function<void(const std::uint8_t* request, std::uint8_t* reply)>;

  explicit SimHidDevice(platform::HidAttributes attributes) : attributes_(attributes) {}

  platform::HidAttributes Attributes() const { return attributes_; }
  void SetResponder(Responder responder);
  // The device takes reports but never answers one.
  void SetNeverAnswers(bool never);
  // Every report written, in order.
  std::vector<std::vector<std::uint8_t>> WrittenReports() const;

  // Host side: takes one report; false when it is not a whole report. The reply (if the device
  // answers) goes to the open handle that wrote, as a device's input reports reach only the
  // handles open at the time.
  bool Write(const std::uint8_t* report, std::size_t length, std::vector<std::uint8_t>& reply);

 private:
  mutable std::mutex mutex_;
  platform::HidAttributes attributes_;
  Responder responder_;
  bool never_answers_ = false;
  std::vector<std::vector<std::uint8_t>> written_;
};

// The power-control board: a HID device with vendor 0x0483 and product 0x5750.
std::shared_ptr<SimHidDevice> MakeSimPowerBoard();

}  // namespace simdrive
