#include "simdrive/firmware/firmware.h"

#include "simdrive/firmware/byte_fields.h"
#include "simdrive/identity_log.h"
#include "simdrive/run_record.h"

#include <algorithm>
#include <cstring>

namespace simdrive {
namespace {

constexpr std::size_t kSector = 512;
constexpr std::uint8_t kCommandPhase = 0xFF;
constexpr int kMaxSpiSectors = 2048;
constexpr std::uint8_t kSignatureKind = 10;

std::uint16_t Be16(const std::array<std::uint8_t, 16>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t Be32(const std::array<std::uint8_t, 16>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

NandBlock BlockAt(const std::array<std::uint8_t, 16>& b) { return {b[3], b[4], Be16(b, 5)}; }

// Length of a command's block: 16 bytes for the loader's signature data (0x87 with a kind), the
// diagnostic firmware's delay-line scan and the system firmware's commands, else 12.
std::size_t BlockLength(Program program, const std::array<std::uint8_t, 16>& b) {
  if (b[2] == 0x87) return b[3] != 0 ? 16 : 12;
  if (program == Program::Diagnostic && b[2] == 0x54) return 16;
  if (program == Program::System) return 16;
  return 12;
}

}  // namespace

std::string_view ProgramSignature(Program program) {
  switch (program) {
    case Program::Diagnostic:
      return "QXGDP";
    case Program::Sorting:
      return "QXRDT";
    case Program::System:
      return "QXSSD";
    case Program::Loader:
      break;
  }
  return "";
}

Firmware::Firmware(ControllerServices& services, NandGeometry geometry)
    : services_(services), nand_(geometry), drive_key_(NewDriveKey()) {}

NandResult Firmware::ProgramPage(const NandBlock& block, std::uint16_t page, std::span<const std::uint8_t> data) {
  const NandResult result = nand_.Program(block, page, data);
  if (result != NandResult::Ok) return result;
  // The identity reaches the drive when its parameter page is in flash, whether or not the
  // drive ever boots it. The same identity written to every die is one record.
  if (auto identity = ParameterPageIdentity(nand_, block, page, data); identity && identity != last_recorded_identity_) {
    RecordIdentity(drive_key_, identity->serial, identity->eui64);
    last_recorded_identity_ = std::move(identity);
  }
  return result;
}

void Firmware::SetFlashId(std::span<const std::uint8_t> id) { flash_id_.assign(id.begin(), id.end()); }

void Firmware::OnProgramChanged(Program now_running) {
  pending_.reset();
  run_recorded_ = false;
  busy_remaining_ = 0;
  last_passed_ = true;
  status_byte_ = kStatusDone;
  code_starts_.clear();
  signature_data_received_ = false;
  inherit_list_written_ = false;
  scan_records_.clear();
  if (now_running == Program::Loader) signature_pieces_.clear();
  // Every start but the jump into the diagnostic firmware's RAM image is a restart of the
  // controller: RAM starts empty, and the running program's image carries its signature.
  if (now_running != Program::Diagnostic) ram_.Clear();
  if (now_running == Program::Loader || now_running == Program::Diagnostic) loader_block_map_set_ = false;
  const std::string_view signature = ProgramSignature(now_running);
  tables_.reset();
  tables_read_ = false;
  if (boot_image_ && boot_image_->program == now_running) {
    // Booted from flash or SPI: RAM starts with the firmware's parameter page.
    ram_.Write(0, boot_image_->ram);
    if (!boot_image_->serial.empty()) services_.ReportSerial(boot_image_->serial);
    if (!boot_image_->model.empty()) services_.ReportModel(boot_image_->model);
  } else if (!signature.empty()) {
    ram_.Write(kSignatureOffset,
               std::span(reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()));
  }
  started_ = true;
  if (now_running == Program::Sorting) StartSorting();
}

void Firmware::EnsureStarted() {
  if (!started_) OnProgramChanged(services_.RunningProgram());
}

Firmware::Shape Firmware::Describe(Program program, const Block& block) const {
  using D = Shape::Data;
  const auto none = Shape{true, D::None, 0, 0};
  const auto in = [](int low, int high) { return Shape{true, D::In, low, high}; };
  const auto out = [](int low, int high) { return Shape{true, D::Out, low, high}; };
  const std::uint8_t opcode = block[2];

  // The loader's jumps, register read and RAM access are answered whatever runs.
  switch (opcode) {
    case 0x82:
    case 0x83:
      return none;
    case 0x84:
      return in(1, 1);
    case 0x86:
      return in(1, 128);
    case 0x87:
      return out(1, 128);
    default:
      break;
  }
  switch (program) {
    case Program::Loader:
      return {};
    case Program::Diagnostic:
      switch (opcode) {
        case 0x00:
        case 0x21:
        case 0x4B:
        case 0x55:
        case 0x56:
          return in(1, 1);
        case 0x54:
          return out(1, 1);
        case 0x05:
        case 0x07:
        case 0x31:
        case 0x3B:
        case 0x48:
        case 0x4F:
        case 0x88:
        case 0x89:
          return in(1, kMaxSectors);
        case 0x11:
        case 0x4C:
        case 0x4D:
        case 0x8A:
          return out(1, kMaxSectors);
        case 0x0C:  // the data phase is stored as sent, whatever the length field says
          return out(1, kMaxSpiSectors);
        case 0x02:
        case 0x0A:
        case 0x3A:
        case 0x47:
        case 0x49:
        case 0x4A:
        case 0x4E:
        case 0x8B:
          return none;
        default:
          return {};
      }
    case Program::Sorting:
      if (opcode == 0x00) return in(1, 1);
      if (opcode == 0x3C) return in(1, kMaxSectors);
      // Init, legacy mode, the result-block search and page reads as the diagnostic firmware.
      if (opcode == 0x11 || opcode == 0x47 || opcode == 0x48 || opcode == 0x49 || opcode == 0x89) {
        return Describe(Program::Diagnostic, block);
      }
      return {};
    case Program::System:
      switch (opcode) {
        case 0x00:
        case 0x01:
        case 0x04:
        case 0x21:
        case 0x36:
          return in(1, kMaxSectors);
        case 0x41:
          return in(1, 1);
        default:
          return {};
      }
  }
  return {};
}

bool Firmware::Faulted(std::uint8_t opcode, FirmwareFaults::Phase phase, int use) const {
  return std::any_of(faults_.phase_faults.begin(), faults_.phase_faults.end(), [&](const auto& fault) {
    return fault.opcode == opcode && fault.phase == phase && (fault.on_use == 0 || fault.on_use == use);
  });
}

std::uint16_t Firmware::VendorWrite(std::uint8_t sub_code, std::span<const std::uint8_t> data) {
  EnsureStarted();
  if (sub_code == kCommandPhase) {
    // A new command phase abandons any data phase still expected.
    pending_.reset();
    if (data.size() != kSector || data[0] != 0xFF || data[1] != 0xE5) return kNvmeInvalidField;
    Block block{};
    std::copy_n(data.begin(), block.size(), block.begin());
    const Shape shape = Describe(services_.RunningProgram(), block);
    if (!shape.known) return kNvmeInvalidField;
    // The block is followed by zeros to the end of its sector (bytes 12-15 of a 12-byte block too).
    const auto padding = data.subspan(BlockLength(services_.RunningProgram(), block));
    if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t v) { return v != 0; })) return kNvmeInvalidField;
    const int use = ++uses_[block[2]];
    // Only a production run sends the flash interface test: the drive's record of being run.
    if (block[2] == 0x21 && services_.RunningProgram() == Program::Diagnostic && !run_recorded_) {
      run_recorded_ = true;
      RecordRun(drive_key_);
    }
    if (Faulted(block[2], FirmwareFaults::Phase::Command, use)) return kNvmeInternalError;
    if (shape.data == Shape::Data::None) return ExecuteNoData(block);
    pending_ = Pending{block, shape, use};
    return kNvmeSuccess;
  }
  if (!pending_ || pending_->block[2] != sub_code || pending_->shape.data != Shape::Data::Out ||
      data.size() % kSector != 0) {
    pending_.reset();
    return kNvmeCommandSequenceError;
  }
  const Pending pending = *pending_;
  pending_.reset();
  const int sectors = static_cast<int>(data.size() / kSector);
  if (sectors < pending.shape.min_sectors || sectors > pending.shape.max_sectors) return kNvmeCommandSequenceError;
  if (Faulted(sub_code, FirmwareFaults::Phase::Data, pending.use)) return kNvmeInternalError;
  return ExecuteOut(pending.block, data);
}

std::uint16_t Firmware::VendorRead(std::uint8_t sub_code, std::span<std::uint8_t> data) {
  EnsureStarted();
  if (!pending_ || pending_->block[2] != sub_code || pending_->shape.data != Shape::Data::In ||
      data.size() % kSector != 0) {
    pending_.reset();
    return kNvmeCommandSequenceError;
  }
  const Pending pending = *pending_;
  pending_.reset();
  const int sectors = static_cast<int>(data.size() / kSector);
  if (sectors < pending.shape.min_sectors || sectors > pending.shape.max_sectors) return kNvmeCommandSequenceError;
  if (Faulted(sub_code, FirmwareFaults::Phase::Data, pending.use)) return kNvmeInternalError;
  std::fill(data.begin(), data.end(), std::uint8_t{0});
  const std::uint16_t status = ExecuteIn(pending.block, data);
  if (faults_.corrupt_opcode == sub_code && !data.empty()) data[0] = static_cast<std::uint8_t>(~data[0]);
  return status;
}

void Firmware::Finish(bool passed) {
  busy_remaining_ = 0;
  last_passed_ = passed;
  failed_result_ = kResultFail;
  status_byte_ = kStatusDone;
}

void Firmware::StartLongOperation(bool passed) {
  busy_remaining_ = busy_polls_;
  last_passed_ = passed;
  failed_result_ = kResultFail;
  status_byte_ = kStatusDone;
}

std::uint16_t Firmware::ExecuteNoData(const Block& b) {
  switch (b[2]) {
    case 0x82:
      return JumpToPram(b[3]);
    case 0x83:
      return JumpToRom(b[3]);
    case 0x0A:
      spi_.Clear();
      Finish(true);
      break;
    case 0x8B: {
      // Byte 8 = 1 names one block; otherwise the field is a block unit, erased on every plane
      // (blocks unit x planes up to the next unit).
      const int planes = b[8] == 1 ? 1 : std::max<int>(1, nand_.Geometry().planes);
      const int first = Be16(b, 5) * planes;
      bool passed = first + planes - 1 <= 0xFFFF;
      for (int p = 0; p < planes && first + p <= 0xFFFF; ++p) {
        passed = EraseMatching(b[3], b[4], static_cast<std::uint16_t>(first + p)) && passed;
      }
      Finish(passed);
      break;
    }
    case 0x02:  // defect scan in the mode of byte 3
      StartLongOperation(RunDefectScan(b[3]));
      break;
    case 0x3A:  // code-block pre-check; byte 3 is 7 to look for code already written
      code_search_mode_ = b[3];
      StartLongOperation(true);
      break;
    case 0x47:  // result-block search
    case 0x4A:  // DRAM test
      StartLongOperation(true);
      break;
    default:  // switch to legacy mode, PCIe loop-back
      Finish(true);
      break;
  }
  return kNvmeSuccess;
}

std::uint16_t Firmware::ExecuteOut(const Block& b, std::span<const std::uint8_t> data) {
  switch (b[2]) {
    case 0x87:
      if (b[3] == 0) {
        const std::uint32_t address = Be32(b, 4);
        ram_.Write(address, data);
        if (services_.RunningProgram() == Program::Loader) code_starts_.insert(address);
        const std::uint64_t end = std::uint64_t{address} + data.size();
        if (address < kInheritListAddress + std::uint64_t{kInheritListBytes} && end > kInheritListAddress) {
          inherit_list_written_ = true;
        }
      } else {
        // The loader knows one kind of signature data.
        if (b[3] != kSignatureKind) return kNvmeInvalidField;
        signature_data_received_ = true;
        signature_pieces_.push_back({b[3], Be32(b, 4), static_cast<int>(data.size() / kSector)});
      }
      break;
    case 0x11:
      init_parameters_.assign(data.begin(), data.end());
      Finish(true);
      break;
    case 0x54:  // delay-line scan with its settings sector
      StartLongOperation(true);
      break;
    case 0x8A:
      Finish(ProgramPage(BlockAt(b), Be16(b, 7), data) == NandResult::Ok);
      break;
    case 0x4C:
      Finish(ProgramAll(b[3], b[4], Be16(b, 5), Be16(b, 7), data));
      break;
    case 0x4D:
      std::copy_n(data.begin(), std::min(data.size(), loader_block_map_.size()), loader_block_map_.begin());
      loader_block_map_set_ = true;
      Finish(true);
      break;
    case 0x0C:
      spi_.Write(Be32(b, 4), data);
      Finish(true);
      break;
    default:  // loader-block map
      Finish(true);
      break;
  }
  return kNvmeSuccess;
}

std::uint16_t Firmware::ExecuteIn(const Block& b, std::span<std::uint8_t> data) {
  const Program program = services_.RunningProgram();
  switch (b[2]) {
    case 0x84: {
      const std::uint32_t address = Be32(b, 3);
      for (std::uint32_t i = 0; i < 4; ++i) {
        const auto found = registers_.find(address + 4 * i);
        PutLe32(data, 4 * i, found == registers_.end() ? 0 : found->second);
      }
      break;
    }
    case 0x86:
      ram_.Read(Be32(b, 4), data);
      break;
    case 0x00:
      if (program == Program::System) {
        FillBadUnits(b[4], data);
      } else {
        FillStatus(data);
      }
      break;
    case 0x01:
      FillEraseCounts(data);
      break;
    case 0x04: {  // the system firmware addresses a block unit (its first plane)
      NandBlock block = BlockAt(b);
      // A channel byte beyond the drive's channels (hosts that pass the channel count) reads
      // the first channel.
      if (block.channel >= nand_.Geometry().channels) block.channel = 0;
      block.block = static_cast<std::uint16_t>(block.block * std::max<std::uint8_t>(1, nand_.Geometry().planes));
      nand_.Read(block, Be16(b, 7), data);
      break;
    }
    case 0x36:
      FillFlashId(b[3], b[4], data);
      break;
    case 0x88:
      Finish(FillFlashId(b[3], b[4], data));
      break;
    case 0x55:  // ZQ calibration result
      FillZqCalibration(data);
      Finish(true);
      break;
    case 0x56:  // delay-line windows: start and end per channel and delay line
      FillDelayLineWindows(b[3], data);
      Finish(true);
      break;
    case 0x89:
      Finish(nand_.Read(BlockAt(b), Be16(b, 7), data) == NandResult::Ok);
      // The status byte tells a page that holds data from an erased one.
      if (nand_.IsProgrammed(BlockAt(b), Be16(b, 7))) status_byte_ = kStatusPageHeldData;
      if (faults_.read_result) {
        last_passed_ = false;
        failed_result_ = *faults_.read_result;
      }
      break;
    case 0x31:
      FillDefectList(data);
      break;
    case 0x05:
    case 0x3B:
      FillFlashModule(data);
      break;
    case 0x07:
      FillCodeBlockMap(data);
      break;
    case 0x21: {
      if (program == Program::System) {
        FillUartChunk(static_cast<std::uint16_t>(b[3] | (b[4] << 8)), data);
        break;
      }
      const bool passed = !faults_.status_fails;
      data[0] = passed ? 1 : 0;
      Finish(passed);
      break;
    }
    case 0x41:  // PSID text at the start of the sector
      std::copy_n(psid_.begin(), std::min(psid_.size(), data.size() - 1), data.begin());
      break;
    case 0x48:  // result-block map: u16 per channel and die position
      for (std::size_t channel = 0; channel < 8; ++channel) {
        for (std::size_t die = 0; die < 8; ++die) {
          PutLe16(data, 2 * (channel * 8 + die),
                  ResultBlockNow(static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(die)));
        }
      }
      break;
    case 0x4B: {  // program, read and erase times of the die
      const bool exists = nand_.Exists({b[3], static_cast<std::uint8_t>(b[4] | (b[5] << 4)), Be16(b, 6)});
      PutLe32(data, 0, exists ? 200 : 0);
      PutLe32(data, 4, exists ? 50 : 0);
      PutLe32(data, 8, exists ? 3000 : 0);
      Finish(exists);
      break;
    }
    case 0x4F: {
      const auto found = efuses_.find(b[3]);
      PutLe32(data, 0, found == efuses_.end() ? 0 : found->second);
      break;
    }
    case 0x3C:
      std::memcpy(data.data(), "SORT", 4);
      data[4] = SortingState();
      break;
    default:
      break;
  }
  return kNvmeSuccess;
}

std::vector<std::uint8_t> Firmware::UartTextChunk(std::string_view text, std::optional<std::uint32_t> size_field) {
  std::vector<std::uint8_t> chunk(4 + text.size());
  PutLe32(chunk, 0, size_field.value_or(static_cast<std::uint32_t>(text.size())));
  std::copy(text.begin(), text.end(), chunk.begin() + 4);
  return chunk;
}

void Firmware::FillUartChunk(std::uint16_t index, std::span<std::uint8_t> data) {
  if (data.size() < 8) return;
  auto retry = uart_retries_.find(index);
  if (retry != uart_retries_.end() && retry->second != 0) {
    if (retry->second > 0) --retry->second;
    std::memcpy(data.data(), "eMVN", 4);
    data[4] = 1;
    return;
  }
  if (index >= uart_chunks_.size()) {
    std::memcpy(data.data(), "eMVN", 4);
    return;
  }
  const std::vector<std::uint8_t>& chunk = uart_chunks_[index];
  std::copy_n(chunk.begin(), std::min(chunk.size(), data.size()), data.begin());
}

std::uint16_t Firmware::JumpToPram(std::uint8_t image_count) {
  if (image_count == 0) return kNvmeInvalidField;
  std::array<std::uint8_t, 5> signature{};
  const bool code_found = std::any_of(code_starts_.begin(), code_starts_.end(), [&](std::uint32_t start) {
    ram_.Read(start + static_cast<std::uint32_t>(kSignatureOffset), signature);
    return std::memcmp(signature.data(), "QXGDP", signature.size()) == 0;
  });
  if (!code_found || !signature_data_received_) return kNvmeInvalidField;
  services_.SwitchProgram(Program::Diagnostic);
  return kNvmeSuccess;
}

std::uint16_t Firmware::JumpToRom(std::uint8_t event) {
  if (event == 1) {
    services_.ReportBootFailure(false);
    services_.SwitchProgram(Program::Loader);
  } else if (event == 0) {
    const Program target = BootTarget();
    services_.SwitchProgram(target);
  } else {
    return kNvmeInvalidField;
  }
  return kNvmeSuccess;
}

Program Firmware::BootTarget() {
  bool rejected = false;
  boot_image_ = FindLoaderBlockBoot(nand_, &rejected);
  services_.ReportBootFailure(!boot_image_ && rejected);
  if (boot_image_) return boot_image_->program;
  if (rejected) return Program::Loader;  // the image in the loader blocks failed its checks
  const Program legacy = LegacyBootTarget();
  if (legacy != Program::Loader) return legacy;
  boot_image_ = FindSpiBoot(spi_);
  return boot_image_ ? boot_image_->program : Program::Loader;
}

// Loader blocks without an info page: the signature of the code page of channel 0, bank 0.
Program Firmware::LegacyBootTarget() const {
  std::vector<std::uint8_t> page(nand_.Geometry().page_size);
  for (std::uint16_t block = 0; block < 4; ++block) {
    const NandBlock loader_block{0, 0, block};
    if (nand_.IsBad(loader_block) || !nand_.IsProgrammed(loader_block, boot_code_page_)) continue;
    nand_.Read(loader_block, boot_code_page_, page);
    if (page.size() < kSignatureOffset + 5) return Program::Loader;
    const std::string_view found(reinterpret_cast<const char*>(page.data()) + kSignatureOffset, 5);
    if (found == ProgramSignature(Program::System)) return Program::System;
    if (found == ProgramSignature(Program::Sorting)) return Program::Sorting;
    return Program::Loader;
  }
  return Program::Loader;
}

void Firmware::FillStatus(std::span<std::uint8_t> data) {
  if (faults_.busy_forever || busy_remaining_ != 0) {
    data[0] = kStatusBusy;
    if (busy_remaining_ > 0) --busy_remaining_;
    return;
  }
  data[0] = status_byte_;
  data[1] = last_passed_ && !faults_.status_fails ? kResultPass : last_passed_ ? kResultFail : failed_result_;
}

void Firmware::FillFlashModule(std::span<std::uint8_t> data) const {
  // NAND ID bytes 1-7, channel and CE counts, the CE and channel order, the die status.
  const NandGeometry& g = nand_.Geometry();
  std::copy_n(flash_id_.begin(), std::min<std::size_t>(flash_id_.size(), 7), data.begin());
  data[7] = g.channels;
  data[8] = g.banks;
  std::copy(fw_bank_set_.begin(), fw_bank_set_.end(), data.begin() + 10);
  std::copy(fw_channel_set_.begin(), fw_channel_set_.end(), data.begin() + 14);
  for (std::uint8_t channel = 0; channel < 8; ++channel) {
    for (std::uint8_t bank = 0; bank < 4; ++bank) {
      data[131 + channel * 4 + bank] = nand_.Exists({channel, bank, 0}) ? 1 : 0;
    }
  }
}

void Firmware::FillDefectList(std::span<std::uint8_t> data) const {
  // The records of the last defect scan; a zero record ends the list.
  std::size_t at = 0;
  for (const std::uint32_t record : scan_records_) {
    if (at + 8 > data.size()) break;  // keep room for the terminating zero record
    PutLe32(data, at, record);
    at += 4;
  }
}

void Firmware::FillCodeBlockMap(std::span<std::uint8_t> data) const {
  // Byte channel x 4 + bank: bit k set when block k holds a loader-block copy (its first page
  // is written and the block is good); after a search for new loader blocks (mode 0), every
  // good block among blocks 0-3 is offered.
  for (std::uint8_t channel = 0; channel < 8; ++channel) {
    for (std::uint8_t bank = 0; bank < 4; ++bank) {
      std::uint8_t bits = 0;
      for (std::uint16_t block = 0; block < 4; ++block) {
        const NandBlock candidate{channel, bank, block};
        if (nand_.Exists(candidate) && !nand_.IsBad(candidate) &&
            (code_search_mode_ == 0 || nand_.IsProgrammed(candidate, 0))) {
          bits |= static_cast<std::uint8_t>(1u << block);
        }
      }
      data[channel * 4 + bank] = bits;
    }
  }
}

void Firmware::FillBadUnits(std::uint8_t bank, std::span<std::uint8_t> data) const {
  if (const auto reply = bad_unit_replies_.find(bank); reply != bad_unit_replies_.end()) {
    std::copy_n(reply->second.begin(), std::min(reply->second.size(), data.size()), data.begin());
    return;
  }
  // u16 entry count, then from byte 4 one 8-byte entry per bad block unit of this CE position:
  // u16 block unit, u16 type, u32 mask of channel c at bit c + channels x bank. The entries
  // are those of the tables in the loader block; a drive without tables lists none of its own.
  std::vector<BadUnit> entries;
  if (Tables()) entries = TableBadUnits(*tables_, bank, nand_.Geometry().channels);
  if (const auto extra = extra_bad_units_.find(bank); extra != extra_bad_units_.end()) {
    for (const BadUnitEntry& entry : extra->second) entries.push_back({entry.unit, entry.type, entry.mask});
  }
  std::uint16_t count = 0;
  std::size_t at = 4;
  for (const BadUnit& entry : entries) {
    if (at + 8 > data.size()) break;
    PutLe16(data, at, entry.unit);
    PutLe16(data, at + 2, entry.type);
    PutLe32(data, at + 4, entry.mask);
    at += 8;
    ++count;
  }
  PutLe16(data, 0, count);
}

const std::optional<DriveTables>& Firmware::Tables() const {
  if (tables_read_) return tables_;
  tables_read_ = true;
  tables_.reset();
  if (services_.RunningProgram() != Program::System) return tables_;
  if (boot_image_ && boot_image_->program == Program::System) {
    tables_ = ReadDriveTables(nand_, boot_image_->block, boot_image_->page_numbers);
  } else if (const auto found = FindLoaderBlockInfo(nand_)) {
    tables_ = ReadDriveTables(nand_, found->block, found->page_numbers);
  }
  return tables_;
}

std::uint32_t Firmware::TableBadCount() const {
  if (!Tables()) return 0;
  const NandGeometry& g = nand_.Geometry();
  const int positions = std::max<int>(1, g.banks) * std::max<int>(1, g.luns);
  std::uint32_t count = 0;
  for (int position = 0; position < positions; ++position) {
    for (const BadUnit& entry : TableBadUnits(*tables_, static_cast<std::uint8_t>(position), g.channels)) {
      if (entry.type == kBadUnitUnreplaced) count += static_cast<std::uint32_t>(__builtin_popcount(entry.mask));
    }
  }
  return count;
}

bool Firmware::FillLogPage(std::uint8_t log_id, std::span<std::uint8_t> page) const {
  if (log_id != 0xC0 || services_.RunningProgram() != Program::System || page.size() < 512) return false;
  const NandGeometry& g = nand_.Geometry();
  const std::uint8_t planes = std::max<std::uint8_t>(1, g.planes);
  // Erase counts of the first die's block units, as the erase-count reply gives them.
  std::uint32_t max_count = 0;
  std::uint64_t sum = 0;
  std::uint32_t min_count = 0xFFFFFFFF;
  std::uint32_t counted = 0;
  for (std::uint16_t unit = 0; unit < g.blocks / planes; ++unit) {
    const std::int32_t count = nand_.EraseCount({0, 0, static_cast<std::uint16_t>(unit * planes)});
    if (count < 0) continue;
    max_count = std::max<std::uint32_t>(max_count, static_cast<std::uint32_t>(count));
    min_count = std::min<std::uint32_t>(min_count, static_cast<std::uint32_t>(count));
    sum += static_cast<std::uint32_t>(count);
    ++counted;
  }
  if (counted == 0) min_count = 0;
  const std::uint32_t average = counted == 0 ? 0 : static_cast<std::uint32_t>(sum / counted);
  const std::uint32_t bad = TableBadCount();
  std::array<std::uint8_t, 4> version{};
  ram_.Read(0x3A8, version);
  if ((version[0] | version[1] << 8) == 0x0003) {
    PutLe16(page, 0, 0x2263);  // controller model
    PutLe16(page, 2, 0x0003);  // SMART version
    PutLe32(page, 4, max_count);
    PutLe16(page, 8, 2);        // flash type (TLC)
    PutLe32(page, 270, bad);
    PutLe32(page, 278, max_count);
    PutLe32(page, 282, average);
    PutLe32(page, 302, 64);
    PutLe32(page, 306, 64 - std::min<std::uint32_t>(bad, 64));
    return true;
  }
  // Attribute table: a 2-byte header, then 12-byte entries (identifier, flags, current and worst
  // value, 6-byte raw value).
  const struct {
    std::uint8_t id;
    std::uint32_t raw;
  } attributes[] = {{0xA9, bad}, {0xAD, average}, {0xCE, min_count}, {0xCF, max_count}, {0xD0, average},
                    {0xE7, 100}};
  std::size_t at = 2;
  for (const auto& a : attributes) {
    page[at] = a.id;
    page[at + 3] = 100;
    page[at + 4] = 100;
    PutLe32(page, at + 5, a.raw);
    at += 12;
  }
  return true;
}

void Firmware::FillEraseCounts(std::span<std::uint8_t> data) const {
  // One 32-bit count per block unit of the first die, -1 where a unit has none.
  std::fill(data.begin(), data.end(), std::uint8_t{0xFF});
  const NandGeometry& g = nand_.Geometry();
  const std::uint8_t planes = std::max<std::uint8_t>(1, g.planes);
  const std::size_t units = g.blocks / planes;
  for (std::size_t unit = 0; unit < units && 4 * unit + 4 <= data.size(); ++unit) {
    const std::int32_t count = nand_.EraseCount({0, 0, static_cast<std::uint16_t>(unit * planes)});
    PutLe32(data, 4 * unit, static_cast<std::uint32_t>(count));
  }
}

bool Firmware::FillFlashId(std::uint8_t channel, std::uint8_t bank, std::span<std::uint8_t> data) const {
  if (!nand_.Exists({channel, bank, 0})) return false;
  std::copy_n(flash_id_.begin(), std::min(flash_id_.size(), data.size()), data.begin());
  return true;
}

bool Firmware::ProgramAll(std::uint8_t channel, std::uint8_t bank, std::uint16_t block, std::uint16_t page,
                          std::span<const std::uint8_t> data) {
  // With a loader-block map the block names a copy on the addressed die; every die writes its
  // own block of that copy. Without one every die writes the same block.
  int copy = -1;
  if (loader_block_map_set_ && channel < 8 && bank < 4) {
    copy = CopyOfLoaderBlock(loader_block_map_[channel * 4 + bank], block);
    if (copy < 0) return false;
  }
  bool passed = true;
  for (NandBlock die : nand_.Dies()) {
    if (copy >= 0) {
      if (die.channel >= 8 || (die.bank & 0x0F) >= 4 || (die.bank >> 4) != 0) continue;
      const int target = LoaderBlockOfCopy(loader_block_map_[die.channel * 4 + (die.bank & 0x0F)], copy);
      if (target < 0) continue;
      die.block = static_cast<std::uint16_t>(target);
    } else {
      die.block = block;
    }
    passed = ProgramPage(die, page, data) == NandResult::Ok && passed;
  }
  return passed;
}

bool Firmware::EraseMatching(std::uint8_t channel, std::uint8_t bank, std::uint16_t block) {
  bool matched = false;
  bool passed = true;
  for (NandBlock die : nand_.Dies()) {
    if (channel != 0xFF && die.channel != channel) continue;
    if (bank != 0xFF && die.bank != bank) continue;
    die.block = block;
    matched = true;
    passed = weak_blocks_.count(die) == 0 && nand_.Erase(die) == NandResult::Ok && passed;
  }
  return matched && passed;
}

}  // namespace simdrive
