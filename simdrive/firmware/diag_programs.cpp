// The diagnostic firmware's calibration answers and its defect scan: the ZQ calibration reply,
// the delay-line scan windows by channel and delay line, and the defect scan in its modes (by
// erasing, by the factory marks, with an inherited list) that leaves the scan list.
#include <algorithm>
#include <map>

#include "simdrive/firmware/byte_fields.h"
#include "simdrive/firmware/firmware.h"

namespace simdrive {
namespace {

constexpr std::size_t kZqBytes = 32;
constexpr int kLines = 16;  // delay lines of a channel
constexpr int kChannels = 8;
constexpr std::uint16_t kNoValue = 0xFFFF;
// Init block: channel count, and the die status [8 channels][4 CEs] (non-zero: a die sits there).
constexpr std::size_t kInitChannelsAt = 12;
constexpr std::size_t kInitDieStatusAt = 688;

}  // namespace

void Firmware::FillZqCalibration(std::span<std::uint8_t> data) const {
  if (faults_.zq_all_zero) return;
  for (std::size_t i = 0; i < kZqBytes && i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x40 + i);
}

bool Firmware::ChannelPresent(std::uint8_t channel) const {
  if (channel >= nand_.Geometry().channels) return false;
  // Once the station's init block arrived, it says which dies the firmware drives.
  if (init_parameters_.size() < kInitDieStatusAt + 4 * kChannels) return true;
  if (channel >= init_parameters_[kInitChannelsAt]) return false;
  const auto first = init_parameters_.begin() + static_cast<std::ptrdiff_t>(kInitDieStatusAt + 4 * channel);
  return std::any_of(first, first + 4, [](std::uint8_t status) { return status != 0; });
}

void Firmware::FillDelayLineWindows(std::uint8_t scan, std::span<std::uint8_t> data) const {
  // Each channel with a die reports a window per delay line; the second scan's windows sit a
  // little higher. Channels without a die report no value.
  const std::uint16_t shift = static_cast<std::uint16_t>(scan * 2);
  for (int channel = 0; channel < kChannels; ++channel) {
    const bool present = ChannelPresent(static_cast<std::uint8_t>(channel));
    for (int line = 0; line < kLines; ++line) {
      const int die = channel * kLines + line;
      std::uint16_t start = present ? static_cast<std::uint16_t>(0x20 + line + shift) : kNoValue;
      std::uint16_t end = present ? static_cast<std::uint16_t>(0x60 + line + shift) : kNoValue;
      if (const auto found = faults_.lcdl_windows.find(die); found != faults_.lcdl_windows.end()) {
        start = found->second.first;
        end = found->second.second;
      }
      PutLe16(data, 4 * static_cast<std::size_t>(die), start);
      PutLe16(data, 4 * static_cast<std::size_t>(die) + 2, end);
    }
  }
}

// One scan record per block unit with a bad plane: block unit in bits 0-15, the good planes in
// bits 16-19, bank in 24-26, logical unit in 27-28, channel in 29-31.
bool Firmware::RunDefectScan(std::uint8_t mode) {
  if (mode != kScanFactoryMarks && mode != kScanEraseSearch && mode != kScanInheritTables && mode != kScanFactoryBad &&
      mode != kScanInheritSorting) {
    scan_records_.clear();
    return false;
  }
  const NandGeometry& g = nand_.Geometry();
  const std::uint8_t planes = std::max<std::uint8_t>(1, g.planes);
  const std::uint32_t all_planes = (1u << std::min<std::uint8_t>(planes, 4)) - 1;
  std::map<std::uint32_t, std::uint32_t> good_planes;  // location -> good-plane mask
  const auto location = [&](const NandBlock& block) {
    return static_cast<std::uint32_t>(block.block / planes) | std::uint32_t(block.bank & 0x07) << 24 |
           std::uint32_t((block.bank >> 4) & 0x03) << 27 | std::uint32_t(block.channel & 0x07) << 29;
  };
  const auto bad = [&](const NandBlock& block) {
    auto [it, inserted] = good_planes.try_emplace(location(block), all_planes);
    it->second &= ~(1u << (block.block % planes));
  };
  // Every mode reads the factory marks and erases the other blocks; only the erase search
  // judges a block by its erase, so a block that fails it (a grown defect) is found by that mode
  // alone.
  for (NandBlock die : nand_.Dies()) {
    for (std::uint16_t block = 0; block < g.blocks; ++block) {
      die.block = block;
      if (nand_.IsBad(die)) {
        bad(die);
      } else if (weak_blocks_.count(die) != 0) {
        if (mode == kScanEraseSearch) bad(die);
      } else {
        nand_.Erase(die);
      }
    }
  }
  std::vector<std::uint32_t> records;
  for (const auto& [where, mask] : good_planes) records.push_back(where | (mask & 0x0F) << 16);
  // The inheriting modes merge the list the station left in RAM: a location the scan found
  // keeps the planes bad in either, the list's flag bits, and its place.
  if (mode == kScanInheritTables || mode == kScanInheritSorting) {
    for (const std::uint32_t inherited : InheritedRecords()) {
      const auto same = std::find_if(records.begin(), records.end(), [&](std::uint32_t r) {
        return (r & 0xFF00FFFF) == (inherited & 0xFF00FFFF);
      });
      if (same == records.end()) {
        records.push_back(inherited);
      } else {
        *same = ((*same & inherited) & ~0x00F00000u) | (inherited & 0x00F00000u);
      }
    }
  }
  scan_records_ = std::move(records);
  return true;
}

// The inherited list in RAM, as far as it names block units of dies this drive has; nothing
// when the station did not write it since the diagnostic firmware started.
std::vector<std::uint32_t> Firmware::InheritedRecords() const {
  std::vector<std::uint32_t> records;
  if (!inherit_list_written_) return records;
  std::vector<std::uint8_t> bytes(kInheritListBytes);
  ram_.Read(kInheritListAddress, bytes);
  const NandGeometry& g = nand_.Geometry();
  const std::uint32_t units = g.blocks / std::max<std::uint8_t>(1, g.planes);
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    const std::uint32_t record = std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
                                 std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
    if (record == 0) break;
    const NandBlock die{static_cast<std::uint8_t>(record >> 29),
                        static_cast<std::uint8_t>(((record >> 24) & 0x07) | ((record >> 27) & 0x03) << 4), 0};
    if ((record & 0xFFFF) >= units || !nand_.Exists(die)) continue;
    records.push_back(record);
  }
  return records;
}

}  // namespace simdrive
