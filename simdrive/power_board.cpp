/*
 * Models devices that take fixed-length reports and may answer them. Write checks and records a
 * report under the device's own lock, then gets the reply from the responder if one is set,
 * otherwise from the virtual Respond. The board's Respond applies delays and faults first, then
 * runs the command over the ports. Port state has a second lock, taken inside the first during a
 * write and alone by the operator methods, and supply changes reach the listener through Tell.
 */
#include "simdrive/power_board.h"

#include <cstring>

#include "platform/clock.h"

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

SimHidDevice::Answer SimHidDevice::Respond(const std::uint8_t* request, std::uint8_t* reply) {
  // Byte 0 is skipped because the caller zeroed the reply and sets the report number itself.
  std::memcpy(reply + 1, request + 1, kHidReportLength - 1);
  return Answer::kReply;
}

bool SimHidDevice::Write(const std::uint8_t* report, std::size_t length, std::vector<std::uint8_t>& reply) {
  reply.clear();
  if (report == nullptr || length != kHidReportLength) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before the outcome is known, so silent and refused reports are kept too; a report of
  // the wrong length never gets here.
  written_.emplace_back(report, report + length);
  if (never_answers_) return true;
  reply.assign(kHidReportLength, 0);
  Answer answer = Answer::kReply;
  if (responder_) {
    // Runs under mutex_, so a responder must not call this device's locking methods.
    responder_(report, reply.data());
  } else {
    answer = Respond(report, reply.data());
  }
  // Both other answers leave the reply empty; the return value tells them apart, true for silence
  // and false for refusal.
  if (answer != Answer::kReply) {
    reply.clear();
    return answer == Answer::kSilent;
  }
  reply[0] = 0;
  return true;
}

// ---- The power board ----------------------------------------------------------------------------

namespace {

constexpr std::uint8_t kRequestMagic = 0xAA;
constexpr std::uint8_t kReplyMagic = 0xBB;

bool ValidPort(int port) { return port >= 0 && port < SimPowerBoard::kPorts; }

}  // namespace

SimPowerBoard::SimPowerBoard() : SimHidDevice(platform::HidAttributes{0x0483, 0x5750}) {}

void SimPowerBoard::InsertSsd(int port) {
  if (!ValidPort(port)) return;
  std::lock_guard<std::mutex> lock(state_mutex_);
  // An occupied port keeps its plug flag as it is, even if command 4 has cleared it.
  if (ports_[port].ssd) return;
  ports_[port].ssd = true;
  ports_[port].plugged = true;
  Tell(port, false);
}

void SimPowerBoard::RemoveSsd(int port) {
  if (!ValidPort(port)) return;
  std::lock_guard<std::mutex> lock(state_mutex_);
  const bool was_live = ports_[port].ssd && ports_[port].powered;
  ports_[port].ssd = false;
  Tell(port, was_live);
}

void SimPowerBoard::ReplaceSsd(int port) {
  if (!ValidPort(port)) return;
  std::lock_guard<std::mutex> lock(state_mutex_);
  const bool was_live = ports_[port].ssd && ports_[port].powered;
  // Off is told before the swap. Tell compares only the states before and after, and would see no
  // change in a port that stays live.
  if (was_live && listener_) listener_(port, false, loader_pin_);
  ports_[port].ssd = true;
  ports_[port].plugged = true;
  Tell(port, false);
}

void SimPowerBoard::SetSupplyListener(SupplyListener listener) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  listener_ = std::move(listener);
}

// Needs state_mutex_ held by the caller, with was_live taken before the change.
void SimPowerBoard::Tell(int port, bool was_live) {
  const bool live = ports_[port].ssd && ports_[port].powered;
  if (live != was_live && listener_) listener_(port, live, loader_pin_);
}

void SimPowerBoard::SetCurrent(int port, std::uint16_t hundredths_ma) {
  if (!ValidPort(port)) return;
  std::lock_guard<std::mutex> lock(state_mutex_);
  ports_[port].current = hundredths_ma;
}

void SimPowerBoard::SetFault(int command, Fault fault) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (fault == Fault::kNone) {
    faults_.erase(command);
  } else {
    faults_[command] = fault;
  }
}

void SimPowerBoard::SetDelay(int command, std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (ms == 0) {
    delays_.erase(command);
  } else {
    delays_[command] = ms;
  }
}

SimPowerBoard::PortState SimPowerBoard::Port(int port) const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return ValidPort(port) ? ports_[port] : PortState{};
}

bool SimPowerBoard::LoaderPin() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return loader_pin_;
}

SimHidDevice::Answer SimPowerBoard::Respond(const std::uint8_t* request, std::uint8_t* reply) {
  // request[0] is the report number; the frame starts at request[1].
  const std::uint8_t* frame = request + 1;
  const int command = frame[1];
  if (frame[0] != kRequestMagic || command < 1 || command > 10) return Answer::kSilent;
  const std::uint8_t* bytes = frame + 2;
  // Port values follow the report number, the magic byte and the command code.
  std::uint8_t* data = reply + 3;

  // The delay is read in its own lock scope, so operator methods can still change the ports during
  // the sleep. Other writes wait, since Write holds mutex_ throughout.
  std::uint32_t delay = 0;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    const auto slow = delays_.find(command);
    if (slow != delays_.end()) delay = slow->second;
  }
  // The exchange stays open meanwhile, as a real board's would.
  if (delay != 0) platform::SleepUntilMs(platform::NowMs() + delay, /*stoppable=*/false);

  std::lock_guard<std::mutex> lock(state_mutex_);
  // Looked up after the delay, so a fault set while the board was sleeping still applies to this
  // request.
  const auto fault = faults_.find(command);
  const Fault active = fault == faults_.end() ? Fault::kNone : fault->second;
  if (active == Fault::kExchangeFails) return Answer::kRefuse;
  if (active == Fault::kNoReply) return Answer::kSilent;
  if (active == Fault::kHang) {
    // Blocks the writer for a day of system time, or until its thread is asked to stop.
    platform::SleepMs(24u * 3600 * 1000);
    return Answer::kRefuse;
  }
  reply[1] = active == Fault::kWrongMagic ? 0xBA : kReplyMagic;
  // Yields a different code that is still in range: 3 becomes 4, and 10 wraps to 1.
  reply[2] = static_cast<std::uint8_t>(active == Fault::kWrongEcho ? (command % 10) + 1 : command);
  if (active != Fault::kNone) return Answer::kReply;

  for (int p = 0; p < kPorts; ++p) {
    PortState& port = ports_[p];
    // Taken per port before the command acts, so Tell reports only ports whose supply this command
    // changed.
    const bool was_live = port.ssd && port.powered;
    switch (command) {
      case 1: data[p] = port.ssd ? 1 : 0; break;
      case 2: if (bytes[p] == 1) port.powered = true; break;
      case 3: if (bytes[p] == 0) port.powered = false; break;
      case 4: if (bytes[p] == 1) port.plugged = false; break;
      case 5: data[p] = port.plugged ? 1 : 0; break;
      case 8: {
        const std::uint16_t current = port.ssd && port.powered ? port.current : 0;
        // Two bytes per port, low byte first: 1500 (0x05DC) in port 1 puts 0xDC in data[2] and
        // 0x05 in data[3].
        data[2 * p] = static_cast<std::uint8_t>(current & 0xFF);
        data[2 * p + 1] = static_cast<std::uint8_t>(current >> 8);
        break;
      }
      case 9: if (bytes[p] == 1) port.loop_back = true; break;
      case 10: if (bytes[p] == 0) port.loop_back = false; break;
      default: break;
    }
    Tell(p, was_live);
  }
  // A pin change alone tells the listener nothing; it sees the new value with the next supply
  // change.
  if (command == 6) loader_pin_ = true;
  if (command == 7) loader_pin_ = false;
  return Answer::kReply;
}

std::shared_ptr<SimPowerBoard> MakeSimPowerBoard() { return std::make_shared<SimPowerBoard>(); }

}  // namespace simdrive
