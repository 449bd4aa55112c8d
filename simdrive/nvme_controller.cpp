/*
 * Plays the device side of NVMe commands against state held in memory. Execute refuses stray
 * fields, then Admin or Io picks a handler by opcode, and the handlers check direction, length and
 * counts before they change anything. The namespace is a sparse map of 512-byte sectors: writes
 * add entries, trims and sanitizes remove them, and an absent entry reads as zeros. The firmware
 * object sees vendor exchanges and may answer log pages. It can call back into SwitchProgram,
 * which ends vendor mode and may take the drive off the bus. Timed states are worked out from the
 * clock when asked for, so no timer or thread runs here.
 */
#include "simdrive/nvme_controller.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

namespace simdrive {
namespace {

using platform::CommandDword;
using platform::DataDirection;

// Vendor exchanges, reads and writes size their transfers in this unit.
constexpr std::size_t kSector = 512;

// Cuts text longer than the field and fills a shorter one with blanks, with no terminating zero:
// "SIM1.0" in a width of 8 ends in two blanks. The caller must make sure offset + width lies
// inside out.
void PutText(std::span<std::uint8_t> out, std::size_t offset, std::size_t width, std::string_view text) {
  for (std::size_t i = 0; i < width; ++i) out[offset + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
}

// Takes the first byte as the highest: 00 00 01 00 read as four bytes gives 256. At most eight
// bytes fit the result.
std::uint64_t LoadBe(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}

}  // namespace

// The starting program is read from config_, not from the parameter, which has been moved from by
// then; this relies on config_ being declared before program_. The off-bus deadline starts at 0,
// so a new controller answers at once.
NvmeController::NvmeController(ControllerConfig config)
    : config_(std::move(config)), program_(config_.program), powered_since_ms_(platform::NowMs()) {}

void NvmeController::SetFirmware(std::shared_ptr<VendorFirmware> firmware) { firmware_ = std::move(firmware); }

// The link returns by itself once the clock reaches the deadline, with no step to call. A dropped
// drive stays away whatever the clock says, until Rejoin.
bool NvmeController::OnBus() const { return !dropped_ && platform::NowMs() >= off_bus_until_ms_; }

void NvmeController::SetLogPage(std::uint8_t id, std::vector<std::uint8_t> contents) {
  // GetLogPage copies the stored contents whole into a 4,096-byte page, so this cut is what keeps
  // that copy inside it.
  if (contents.size() > 4096) contents.resize(4096);
  log_pages_[id] = std::move(contents);
}

// Looks up without inserting, so peeking at a sector does not raise WrittenSectorCount or the used
// size that Identify reports.
std::array<std::uint8_t, 512> NvmeController::SectorAt(std::uint64_t lba) const {
  auto it = sectors_.find(lba);
  if (it == sectors_.end()) return {};
  return it->second;
}

// The new program and the cleared vendor mode are in place before the firmware is told, so
// OnProgramChanged already sees the new state. Switching to the program that is already running
// goes through the same steps.
void NvmeController::SwitchProgram(Program next) {
  program_ = next;
  vendor_mode_ = false;
  // The diagnostic firmware starts from controller RAM without a controller reset, so the drive
  // stays on the bus (the station enables vendor mode right after the jump); every other start
  // is a reset that drops the link for a while.
  if (next != Program::Diagnostic) {
    // With off_bus_ms at 800, a switch at clock 5,000 keeps OnBus false until 5,800.
    off_bus_until_ms_ = platform::NowMs() + config_.off_bus_ms;
    // Resets returns this same counter, so a caller that compares it before and after a command
    // can tell that the command took the drive off the bus.
    ++power_cycles_;
  }
  // A program that asks for the change from inside its own command is told once that command
  // has returned, not re-entrantly.
  if (in_firmware_call_) {
    // Two switches inside one firmware call leave one notification, which carries the last
    // program.
    program_change_pending_ = true;
  } else {
    NotifyProgramChanged();
  }
}

// Runs while in_firmware_call_ is false, so a SwitchProgram made from OnProgramChanged notifies
// again at once, nested in this call. Without a firmware object the change is simply not
// announced.
void NvmeController::NotifyProgramChanged() {
  program_change_pending_ = false;
  if (firmware_) firmware_->OnProgramChanged(program_);
}

namespace {

// Whether every field the command does not use is zero: the rest of dword 0 (flags and command
// identifier), the metadata and data pointers (the transport carries the data), dword 13, and
// per command the dwords it does not name (and the unused bits of those it does).
bool UnusedFieldsClear(platform::NvmeQueue queue, const std::array<std::uint8_t, 64>& command) {
  // Dword 1, the namespace, is not judged here; the handlers that depend on it check it
  // themselves.
  if (command[1] != 0 || command[2] != 0 || command[3] != 0) return false;
  for (int n = 2; n <= 9; ++n) {
    if (CommandDword(command, n) != 0) return false;
  }
  if (CommandDword(command, 13) != 0) return false;
  // Bits that may be set in dwords 10, 11, 12, 14 and 15.
  struct Used {
    // A set bit is one the command may use; whatever an entry leaves at zero must be zero in the
    // command.
    std::uint32_t dword10, dword11, dword12, dword14, dword15;
  };
  constexpr std::uint32_t kAll = 0xFFFFFFFFu;
  Used used{};
  if (queue == platform::NvmeQueue::Admin) {
    switch (command[0]) {
      // Dword 11 is allowed no bits, so the dword count has to fit the 12 bits in the upper half
      // of dword 10.
      case 0x02: used = {0x0FFF00FFu, 0, 0, 0, 0}; break;     // log identifier, dword count
      case 0x06: used = {0x000000FFu, 0, 0, 0, 0}; break;     // CNS
      case 0x84: used = {0x00000007u, 0, 0, 0, 0}; break;     // sanitize action
      case 0xC1:
      case 0xC2: used = {kAll, 0, 0, kAll, kAll}; break;      // length, sub-code or switch word, sectors
      // Returning true lets Admin answer with Invalid Opcode instead of a complaint about fields.
      // An unknown opcode with dword 13 or a pointer set has already been refused above.
      default: return true;                                   // answered as an unknown command
    }
  } else {
    switch (command[0]) {
      case 0x00: used = {0, 0, 0, 0, 0}; break;                  // flush
      case 0x01:
      case 0x02: used = {kAll, kAll, 0x0000FFFFu, 0, 0}; break;  // LBA, count
      case 0x09: used = {0x000000FFu, kAll, 0, 0, 0}; break;     // range count, attribute
      default: return true;
    }
  }
  // The inverted mask keeps just the forbidden bits. A read with dword 12 = 0x80000007 leaves
  // 0x80000000 and is refused; 0x00000007 leaves nothing and passes.
  return (CommandDword(command, 10) & ~used.dword10) == 0 && (CommandDword(command, 11) & ~used.dword11) == 0 &&
         (CommandDword(command, 12) & ~used.dword12) == 0 && (CommandDword(command, 14) & ~used.dword14) == 0 &&
         (CommandDword(command, 15) & ~used.dword15) == 0;
}

// Whether a count field matches the blocks the transport moves.
bool CountMatches(std::uint64_t field, std::uint64_t moved, Counts counts) {
  // For 8 blocks moved, a plain field holds 8 and a zero-based one 7; Either takes both. The field
  // is widened to 64 bits, so adding 1 cannot wrap a 32-bit count.
  const bool plain = field == moved;
  const bool zero_based = field + 1 == moved;
  return counts == Counts::Plain ? plain : counts == Counts::ZeroBased ? zero_based : plain || zero_based;
}

}  // namespace

// The field check comes before any handler, so a command refused by it changes no counter, no
// sector and no count set by FailIdentify.
Completion NvmeController::Execute(platform::NvmeQueue queue, const std::array<std::uint8_t, 64>& command,
                                   DataDirection direction, std::span<std::uint8_t> data, Counts counts) {
  if (!UnusedFieldsClear(queue, command)) return {kNvmeInvalidField, 0};
  if (queue == platform::NvmeQueue::Admin) return Admin(command, direction, data, counts);
  return Io(command, direction, data, counts);
}

Completion NvmeController::Admin(const std::array<std::uint8_t, 64>& command, DataDirection direction,
                                 std::span<std::uint8_t> data, Counts counts) {
  switch (command[0]) {
    case 0x02:
      return GetLogPage(command, direction, data, counts);
    case 0x06:
      return Identify(command, direction, data);
    case 0x84:
      return Sanitize(command);
    case 0xC1:
    case 0xC2:
      // Decided before VendorCommand is reached, so on such a controller the switch word cannot
      // turn vendor mode on.
      if (!config_.vendor_commands) return {kNvmeInvalidOpcode, 0};
      return VendorCommand(command[0], command, direction, data);
    default:
      return {kNvmeInvalidOpcode, 0};
  }
}

Completion NvmeController::Io(const std::array<std::uint8_t, 64>& command, DataDirection direction,
                              std::span<std::uint8_t> data, Counts counts) {
  const std::uint32_t nsid = CommandDword(command, 1);
  switch (command[0]) {
    case 0x00:
      // Flush takes namespace 1 or the all-namespaces value. Writes land in the sector map at
      // once, so there is nothing left to do.
      if (nsid != 1 && nsid != 0xFFFFFFFFu) return {kNvmeInvalidNamespace, 0};
      return {kNvmeSuccess, 0};
    case 0x01:
    case 0x02:
      if (nsid != 1) return {kNvmeInvalidNamespace, 0};
      return ReadWrite(command[0] == 0x01, command, direction, data, counts);
    case 0x09:
      if (nsid != 1) return {kNvmeInvalidNamespace, 0};
      return DatasetManagement(command, direction, data);
    default:
      return {kNvmeInvalidOpcode, 0};
  }
}

// Handles two things: the switch word, which must work while vendor mode is still off, and the
// data exchange, which needs it on. Hence the switch is tested first. A switch word sent with
// opcode 0xC2 falls through and fails the sub-code test.
Completion NvmeController::VendorCommand(std::uint8_t opcode, const std::array<std::uint8_t, 64>& command,
                                         DataDirection direction, std::span<std::uint8_t> data) {
  const std::uint32_t dword10 = CommandDword(command, 10);
  const std::uint32_t dword14 = CommandDword(command, 14);
  const std::uint32_t dword15 = CommandDword(command, 15);
  // Neither the switch nor the exchange names a namespace.
  if (CommandDword(command, 1) != 0) return {kNvmeInvalidField, 0};
  if (opcode == 0xC1 && (dword14 == kVendorModeOnWord || dword14 == kVendorModeOffWord)) {
    // The direct path carries 4,096 zero bytes with the switch, a bridge none.
    if (dword15 != 1 || dword10 != 0) return {kNvmeInvalidField, 0};
    if (!data.empty() && (data.size() != 4096 || direction != DataDirection::ToDevice)) return {kNvmeInvalidField, 0};
    if (std::any_of(data.begin(), data.end(), [](std::uint8_t b) { return b != 0; })) return {kNvmeInvalidField, 0};
    // Repeating a switch is harmless: the off word succeeds even when the mode is already off.
    vendor_mode_ = dword14 == kVendorModeOnWord;
    return {kNvmeSuccess, 0};
  }
  // The low byte is the sub-code, the rest must match the base: 0x00123407 carries sub-code 0x07,
  // while 0x00123507 is refused. This comes before the mode test, so a malformed word gets Invalid
  // Field even with vendor mode off.
  if ((dword14 & 0xFFFFFF00u) != kVendorSubCodeBase) return {kNvmeInvalidField, 0};
  if (!vendor_mode_) return {kNvmeCommandSequenceError, 0};
  const std::uint32_t sectors = dword15;
  const DataDirection expected = opcode == 0xC1 ? DataDirection::ToDevice : DataDirection::FromDevice;
  // Dword 10 counts 4-byte units, 128 to a sector: 8 sectors need dword 10 = 1,024 and 4,096 bytes
  // of data. The cap of 65,536 sectors is tested first and keeps the 32-bit product from wrapping.
  if (sectors == 0 || sectors > 0x10000 || dword10 != sectors * 128 || data.size() != sectors * kSector ||
      direction != expected) {
    return {kNvmeInvalidField, 0};
  }
  if (!firmware_) return {kNvmeInvalidOpcode, 0};
  const auto sub_code = static_cast<std::uint8_t>(dword14 & 0xFF);
  // While this is set, SwitchProgram only marks the change as pending, so the firmware is not
  // called again while its VendorWrite or VendorRead is still running.
  in_firmware_call_ = true;
  const std::uint16_t status = opcode == 0xC1 ? firmware_->VendorWrite(sub_code, data)
                                              : firmware_->VendorRead(sub_code, data);
  // Must be cleared before the pending notification goes out, or a switch made from within that
  // notification would be left waiting.
  in_firmware_call_ = false;
  if (program_change_pending_) NotifyProgramChanged();
  return {status, 0};
}

Completion NvmeController::Identify(const std::array<std::uint8_t, 64>& command, DataDirection direction,
                                    std::span<std::uint8_t> data) {
  if (direction != DataDirection::FromDevice || data.empty()) return {kNvmeInvalidField, 0};
  const std::uint32_t cns = CommandDword(command, 10) & 0xFF;
  const std::uint32_t nsid = CommandDword(command, 1);
  std::array<std::uint8_t, 4096> page{};
  // A positive count drops by one per failure and stops at 0; a negative one is not counted down,
  // so -1 keeps failing. This runs before the CNS is judged, so an unsupported CNS can be made to
  // fail as well.
  if (auto failing = identify_failures_.find(cns); failing != identify_failures_.end() && failing->second != 0) {
    if (failing->second > 0) --failing->second;
    return {kNvmeInternalError, 0};
  }
  if (cns == 1) {
    // Numbers go in lowest byte first: 0x1E4B becomes 4B 1E.
    page[0] = static_cast<std::uint8_t>(config_.vendor_id);
    page[1] = static_cast<std::uint8_t>(config_.vendor_id >> 8);
    page[2] = page[0];
    page[3] = page[1];
    PutText(page, 4, 20, config_.serial);
    std::string model = config_.model;
    if (program_ != Program::System) {
      // The loader and the factory programs name themselves inside bytes 32..71.
      std::string head = model.substr(0, std::min<std::size_t>(model.size(), 8));
      // Padding a short model to 8 characters keeps the program's text at byte 24 + 8 = 32.
      // PutText cuts whatever runs past the 40-byte field.
      head.resize(8, ' ');
      model = head + std::string(ProgramIdentifyText(program_));
      // A loader whose boot refused the image in flash says so after its name.
      if (program_ == Program::Loader && boot_failed_) model += " Boot Fail";
    }
    PutText(page, 24, 40, model);
    PutText(page, 64, 8, config_.firmware_revision);
    page[72] = 0;                      // arbitration burst
    page[73] = 0xB1;                   // IEEE OUI 00A0B1, lowest byte first
    page[74] = 0xA0;
    page[75] = 0x00;
    page[77] = 5;                      // maximum data transfer size: 2^5 pages
    page[80] = 0x00;                   // version 1.3.0
    page[81] = 0x03;
    page[82] = 0x01;
    page[92] = 0x00;                   // firmware activation notices
    page[93] = 0x02;
    page[258] = 3;                     // abort command limit 4
    page[259] = 3;                     // asynchronous event request limit 4
    page[260] = 0x02;                  // one firmware slot, slot 1 writable
    page[262] = 63;                    // error log entries
    page[516] = 1;                     // one namespace
    // Gives 00 A0 B1 13 14 15 16 17: the OUI highest byte first, the reverse of bytes 73 to 75,
    // then 0x10 + i.
    for (int i = 0; i < 8; ++i) page[120 + i] = static_cast<std::uint8_t>(i == 0 ? 0x00 : i == 1 ? 0xA0 : i == 2 ? 0xB1 : 0x10 + i);
    // The default 134,217,728 sectors give 68,719,476,736 bytes.
    const std::uint64_t bytes = config_.namespace_sectors * 512;
    for (int i = 0; i < 8; ++i) page[280 + i] = static_cast<std::uint8_t>(bytes >> (8 * i));
    // Applied last, so patches override everything set above. The map runs in offset order, so
    // where two overlap the one with the higher offset wins; bytes past the page end are dropped.
    for (const auto& [offset, patch] : identify_patches_) {
      for (std::size_t i = 0; i < patch.size() && offset + i < page.size(); ++i) page[offset + i] = patch[i];
    }
  } else if (cns == 0) {
    if (nsid != 1) return {kNvmeInvalidNamespace, 0};
    for (int i = 0; i < 8; ++i) {
      const auto byte = static_cast<std::uint8_t>(config_.namespace_sectors >> (8 * i));
      page[i] = byte;       // size
      page[8 + i] = byte;   // capacity
    }
    // Counts sectors that were written and not freed since, including those written with zeros.
    const std::uint64_t used = sectors_.size();
    for (int i = 0; i < 8; ++i) page[16 + i] = static_cast<std::uint8_t>(used >> (8 * i));
    // The size is a power of two: 2^9 = 512.
    page[130] = 9;  // LBA format 0: 512-byte sectors
  } else {
    return {kNvmeInvalidField, 0};
  }
  // A shorter buffer gets the start of the page; a longer one has its tail zeroed, so no old bytes
  // of the caller remain in it.
  const std::size_t count = std::min(data.size(), page.size());
  std::memcpy(data.data(), page.data(), count);
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(count), data.end(), 0);
  return {kNvmeSuccess, 0};
}

// A second call with the same offset replaces the first patch whole, even if the new one is
// shorter.
void NvmeController::SetIdentifyBytes(std::size_t offset, std::vector<std::uint8_t> bytes) {
  identify_patches_[offset] = std::move(bytes);
}

// Progress is a fraction of 65,536 and stays at 0xFFFF unless a sanitize is running.
void NvmeController::FillSanitizeLog(std::span<std::uint8_t> page) const {
  std::uint16_t progress = 0xFFFF;
  std::uint16_t state = 0;
  if (sanitize_ever_) {
    const std::uint64_t elapsed = platform::NowMs() - sanitize_started_ms_;
    // With sanitize_ms at 0 this holds at once, so the division below is not reached with a zero
    // divisor.
    if (elapsed >= config_.sanitize_ms) {
      state = 1;  // completed
    } else {
      state = 2;  // in progress
      // After 500 of 2,000 ms this gives 500 * 65,535 / 2,000 = 16,383.
      progress = static_cast<std::uint16_t>(elapsed * 0xFFFF / config_.sanitize_ms);
    }
  }
  page[0] = static_cast<std::uint8_t>(progress);
  page[1] = static_cast<std::uint8_t>(progress >> 8);
  page[2] = static_cast<std::uint8_t>(state);
}

void NvmeController::FillHealthLog(std::span<std::uint8_t> page) const {
  // Stores lowest byte first; counters get 8 bytes, and any higher bytes of their fields stay zero
  // from the cleared page.
  auto put = [&](std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) page[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(1, config_.composite_temperature_k, 2);
  page[3] = 100;  // available spare
  page[4] = 10;   // spare threshold
  // Data units are thousands of 512-byte sectors, rounded up.
  put(32, (sectors_read_ + 999) / 1000, 8);
  // Rounding up makes 1 sector count as one unit, 1,000 still as one and 1,001 as two; zero stays
  // zero.
  put(48, (sectors_written_ + 999) / 1000, 8);
  put(64, read_commands_, 8);
  put(80, write_commands_, 8);
  put(112, power_cycles_, 8);
  // Whole hours since this object was built; a program switch raises the power cycles but does not
  // restart this clock.
  put(128, (platform::NowMs() - powered_since_ms_) / 3'600'000, 8);
  put(200, config_.composite_temperature_k, 2);
}

void NvmeController::FillPciIdentityLog(std::span<std::uint8_t> page) const {
  const std::uint16_t words[] = {config_.vendor_id, config_.device_id, config_.subsystem_vendor_id,
                                 config_.subsystem_id, config_.vendor_id, config_.subsystem_vendor_id};
  // Fills bytes 0x80 to 0x8B, two per word, low byte first.
  for (std::size_t i = 0; i < 6; ++i) {
    page[0x80 + 2 * i] = static_cast<std::uint8_t>(words[i]);
    page[0x81 + 2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
  }
}

Completion NvmeController::GetLogPage(const std::array<std::uint8_t, 64>& command, DataDirection direction,
                                      std::span<std::uint8_t> data, Counts counts) {
  // The count is in 4-byte units, so an odd length must be refused here: 514 / 4 would round down
  // to 128 and pass as 512 bytes.
  if (direction != DataDirection::FromDevice || data.empty() || data.size() % 4 != 0) return {kNvmeInvalidField, 0};
  const std::uint32_t dword10 = CommandDword(command, 10);
  const std::uint8_t id = static_cast<std::uint8_t>(dword10);
  // The part from dword 11 is zero by now, because UnusedFieldsClear lets no bit of it through.
  const std::uint32_t dwords = (dword10 >> 16 & 0xFFF) | (CommandDword(command, 11) & 0xFFFF) << 12;
  // The transport's transfer length is what the controller moves; the dword count must say the
  // same, in the way this path gives counts.
  if (!CountMatches(dwords, data.size() / 4, counts)) return {kNvmeInvalidField, 0};
  std::array<std::uint8_t, 4096> page{};
  auto it = log_pages_.find(id);
  // The order sets who wins: contents given to SetLogPage, then the running firmware, then the
  // built-in pages. The firmware branch is empty because the call in its condition does the
  // filling.
  if (it != log_pages_.end()) {
    std::copy(it->second.begin(), it->second.end(), page.begin());
  } else if (firmware_ && firmware_->FillLogPage(id, page)) {
  } else if (id == 0x02) {
    FillHealthLog(page);
  } else if (id == 0xC1) {
    FillPciIdentityLog(page);
  } else if (id == 0x81) {
    FillSanitizeLog(page);
  } else if (id != 0x01) {
    // Page 0x01 does not come here: it is answered with a page of zeros unless SetLogPage or the
    // firmware supplied one.
    return {kNvmeInvalidLogPage, 0};
  }
  const std::size_t count = std::min(data.size(), page.size());
  std::memcpy(data.data(), page.data(), count);
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(count), data.end(), 0);
  return {kNvmeSuccess, 0};
}

Completion NvmeController::ReadWrite(bool write, const std::array<std::uint8_t, 64>& command,
                                     DataDirection direction, std::span<std::uint8_t> data, Counts counts) {
  const DataDirection expected = write ? DataDirection::ToDevice : DataDirection::FromDevice;
  if (direction != expected || data.empty() || data.size() % kSector != 0) return {kNvmeInvalidField, 0};
  const std::uint64_t lba = CommandDword(command, 10) | static_cast<std::uint64_t>(CommandDword(command, 11)) << 32;
  const std::uint32_t count_field = CommandDword(command, 12) & 0xFFFF;
  const std::uint64_t blocks = data.size() / kSector;
  // Either is narrowed to Plain here, so 8 sectors need a field of 8 on that path and 7 when
  // counts are zero-based.
  if (!CountMatches(count_field, blocks, counts == Counts::Either ? Counts::Plain : counts)) return {kNvmeInvalidField, 0};
  // Comparing with the room left avoids lba + blocks, which could wrap for a huge lba; the first
  // test keeps the subtraction from going below zero. In a namespace of 1,000 sectors, LBA 996
  // takes 4 blocks but not 5.
  if (lba >= config_.namespace_sectors || blocks > config_.namespace_sectors - lba) return {kNvmeLbaOutOfRange, 0};
  (write ? sectors_written_ : sectors_read_) += blocks;
  // Counters move only after the checks above, so refused commands do not show in the health log.
  ++(write ? write_commands_ : read_commands_);
  for (std::uint64_t i = 0; i < blocks; ++i) {
    std::uint8_t* sector = data.data() + i * kSector;
    if (write) {
      auto& stored = sectors_[lba + i];
      std::memcpy(stored.data(), sector, kSector);
    } else {
      auto it = sectors_.find(lba + i);
      // Found by lookup, not by indexing, so reading an unwritten sector does not make it count as
      // used.
      if (it == sectors_.end()) {
        std::memset(sector, 0, kSector);
      } else {
        std::memcpy(sector, it->second.data(), kSector);
      }
      // Inverts the returned copy only; the stored sector stays intact, so SectorAt still shows
      // what was written. With no LBA configured the comparison is false for every sector.
      if (config_.corrupt_read_lba == lba + i) sector[0] = static_cast<std::uint8_t>(~sector[0]);
    }
  }
  return {kNvmeSuccess, 0};
}

Completion NvmeController::DatasetManagement(const std::array<std::uint8_t, 64>& command,
                                             DataDirection direction, std::span<std::uint8_t> data) {
  if (direction != DataDirection::ToDevice) return {kNvmeInvalidField, 0};
  if (config_.refuse_dataset_management) return {kNvmeInternalError, 0};
  // Used as a plain count: 1 means one range and 0 an empty list, which succeeds. The largest
  // list, 255 ranges, takes 8 + 16 * 255 = 4,088 bytes.
  const std::uint32_t ranges = CommandDword(command, 10) & 0xFF;
  const bool deallocate = (CommandDword(command, 11) & 0x4) != 0;
  // The range list as the station lays it out: an 8-byte header (00 16 00 10 ...), then one
  // 16-byte descriptor a range: big-endian 8-byte LBA, big-endian 4-byte count, 4 zero bytes.
  if (data.size() < 8 + 16ull * ranges) return {kNvmeInvalidField, 0};
  // A separate pass over the whole list before anything is erased, so a bad last range leaves the
  // sectors of the earlier ones in place.
  for (std::uint32_t r = 0; r < ranges; ++r) {
    const std::uint8_t* descriptor = data.data() + 8 + 16 * r;
    const std::uint64_t lba = LoadBe(descriptor, 8);
    const std::uint64_t count = LoadBe(descriptor + 8, 4);
    if (lba >= config_.namespace_sectors || count > config_.namespace_sectors - lba) return {kNvmeLbaOutOfRange, 0};
  }
  // Without the deallocate bit the ranges are checked but change nothing.
  if (!deallocate) return {kNvmeSuccess, 0};
  for (std::uint32_t r = 0; r < ranges; ++r) {
    const std::uint8_t* descriptor = data.data() + 8 + 16 * r;
    const std::uint64_t lba = LoadBe(descriptor, 8);
    const std::uint64_t count = LoadBe(descriptor + 8, 4);
    // Walks whichever is shorter, the range or the map: trimming all 134,217,728 default sectors
    // with 10 stored looks at 10 entries instead of every LBA.
    if (count < sectors_.size()) {
      for (std::uint64_t i = 0; i < count; ++i) sectors_.erase(lba + i);
    } else {
      // The >= test must come first, since the unsigned difference would wrap for an entry below
      // the range.
      std::erase_if(sectors_, [&](const auto& entry) { return entry.first >= lba && entry.first - lba < count; });
    }
  }
  return {kNvmeSuccess, 0};
}

// Accepts actions 2 to 4 and refuses the others before any data is touched.
Completion NvmeController::Sanitize(const std::array<std::uint8_t, 64>& command) {
  const std::uint32_t action = CommandDword(command, 10) & 0x7;
  if (action < 2 || action > 4) return {kNvmeInvalidField, 0};
  // The data is gone at once, however long sanitize_ms is; that time only shapes what
  // FillSanitizeLog reports. A further sanitize restarts the clock.
  sectors_.clear();
  sanitize_ever_ = true;
  sanitize_started_ms_ = platform::NowMs();
  return {kNvmeSuccess, 0};
}

}  // namespace simdrive
