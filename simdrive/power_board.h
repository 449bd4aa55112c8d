// Simulated HID devices, among them the power-control board. A plain device answers every report
// with the same report (report number 0 and the same 64 data bytes), which is all the transport
// needs; a responder may build other replies. The power board is a model of the eight-port board:
// per port an SSD that the operator inserts, removes or replaces, a plug flag, the supply, PCIe
// loop-back and the current drawn, and one loader pin for the whole board.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hid.h"

namespace simdrive {

constexpr std::size_t kHidReportLength = 65;

// A simulated HID device. By default it answers every written report with the same report
// (report number 0 and the 64 data bytes); a responder, when set, builds the replies instead.
class SimHidDevice {
 public:
  using Responder = std::function<void(const std::uint8_t* request, std::uint8_t* reply)>;

  explicit SimHidDevice(platform::HidAttributes attributes) : attributes_(attributes) {}
  virtual ~SimHidDevice() = default;

  platform::HidAttributes Attributes() const { return attributes_; }
  void SetResponder(Responder responder);
  // The device takes reports but never answers one.
  void SetNeverAnswers(bool never);
  // Every report written, in order (also those the device refused).
  std::vector<std::vector<std::uint8_t>> WrittenReports() const;

  // Host side: takes one report; false when it is not a whole report or the device refuses it.
  // The reply (if the device answers) goes to the open handle that wrote, as a device's input
  // reports reach only the handles open at the time.
  bool Write(const std::uint8_t* report, std::size_t length, std::vector<std::uint8_t>& reply);

 protected:
  enum class Answer { kReply, kSilent, kRefuse };
  // Builds the reply to a whole report (reply is zeroed, 65 bytes) when no responder is set.
  virtual Answer Respond(const std::uint8_t* request, std::uint8_t* reply);

 private:
  mutable std::mutex mutex_;
  platform::HidAttributes attributes_;
  Responder responder_;
  bool never_answers_ = false;
  std::vector<std::vector<std::uint8_t>> written_;
};

// The power-control board (vendor 0x0483, product 0x5750). A request report carries 0xAA, a
// command code 1 to 10 and eight port bytes; the reply carries 0xBB, the code and, for codes
// 1 (SSD present), 5 (plug flags) and 8 (currents, little-endian 16-bit, 1/100 mA), one value per
// port. Commands 2, 3, 4, 9 and 10 act on the ports whose byte asks for it and leave the others:
// 2 powers on (1), 3 powers off (0), 4 clears the plug flag (1), 9 sets loop-back (1), 10 clears
// it (0). 6 sets the loader pin, 7 clears it. A request it does not understand gets no reply.
class SimPowerBoard final : public SimHidDevice {
 public:
  static constexpr int kPorts = 8;

  enum class Fault {
    kNone,
    kExchangeFails,  // the report is refused, so the write fails
    kWrongMagic,     // the reply begins with another byte than 0xBB
    kWrongEcho,      // the reply names another command
    kNoReply,        // the board takes the report and never answers
    kHang,           // the write itself never returns (until the writing thread is asked to stop)
  };

  struct PortState {
    bool ssd = false;
    bool plugged = false;  // set on insert or replace, cleared by command 4
    bool powered = false;
    bool loop_back = false;
    std::uint16_t current = 0;  // what the SSD draws when powered, in 1/100 mA
  };

  SimPowerBoard();

  // The operator's hands. Inserting into an occupied port, or removing from an empty one, does
  // nothing.
  void InsertSsd(int port);
  void RemoveSsd(int port);
  void ReplaceSsd(int port);
  // The current the SSD in the port draws while powered; an empty or unpowered port reads 0.
  void SetCurrent(int port, std::uint16_t hundredths_ma);
  // Every later request with that code meets the fault (kNone ends it). A faulted command is not
  // carried out.
  void SetFault(int command, Fault fault);
  // A slow board: every later request with that code is answered (and carried out) only after
  // this many milliseconds of system time (0: at once).
  void SetDelay(int command, std::uint32_t ms);

  PortState Port(int port) const;
  bool LoaderPin() const;

  // Told whenever the supply of a drive changes: `live` is true while the port holds an SSD and
  // is powered. `loader` is the loader pin at that moment. A replaced SSD in a powered port is
  // told as off and then on. Called with the board's locks held: it must not call the board.
  using SupplyListener = std::function<void(int port, bool live, bool loader)>;
  void SetSupplyListener(SupplyListener listener);

 protected:
  Answer Respond(const std::uint8_t* request, std::uint8_t* reply) override;

 private:
  mutable std::mutex state_mutex_;
  std::array<PortState, kPorts> ports_{};
  bool loader_pin_ = false;
  std::map<int, Fault> faults_;
  std::map<int, std::uint32_t> delays_;
  SupplyListener listener_;
  // Tells the listener when the port's supply went from `was_live` to what it is now.
  void Tell(int port, bool was_live);
};

std::shared_ptr<SimPowerBoard> MakeSimPowerBoard();

}  // namespace simdrive
