#include "simdrive/power_board.h"

#include <cstring>

namespace simdrive {

void SimHidDevice::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void SimHidDevice::SetNeverAnswers(bool never) {
  std::lock_guard<std::mutex> lock(mutex_);
  never_answers_ = never;
}

std::vector<std::vector<std::uint8_t>> SimHidDevice::WrittenReports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

bool SimHidDevice::Write(const std::uint8_t* report, std::size_t length, std::vector<std::uint8_t>& reply) {
  reply.clear();
  if (report == nullptr || length != kHidReportLength) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  written_.emplace_back(report, report + length);
  if (never_answers_) return true;
  reply.assign(kHidReportLength, 0);
  if (responder_) {
    responder_(report, reply.data());
  } else {
    std::memcpy(reply.data() + 1, report + 1, kHidReportLength - 1);
  }
  reply[0] = 0;
  return true;
}

std::shared_ptr<SimHidDevice> MakeSimPowerBoard() {
  return std::make_shared<SimHidDevice>(platform::HidAttributes{0x0483, 0x5750});
}

}  // namespace simdrive
