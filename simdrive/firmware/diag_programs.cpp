// The diagnostic firmware's calibration answers and its defect scan: the ZQ calibration reply,
// the delay-line scan windows by channel and delay line, and the scan that erases every block
// unit and leaves the drive's defects in the scan list.
#include <algorithm>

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

void Firmware::RunDefectScan() {
  // Every good block of every die is erased; a weak block fails its erase and turns bad, so the
  // scan list then holds the factory defects and the grown ones.
  const std::uint16_t blocks = nand_.Geometry().blocks;
  for (NandBlock die : nand_.Dies()) {
    for (std::uint16_t block = 0; block < blocks; ++block) {
      die.block = block;
      if (nand_.IsBad(die)) continue;
      if (weak_blocks_.count(die) != 0) {
        nand_.MarkBad(die);
      } else {
        nand_.Erase(die);
      }
    }
  }
}

}  // namespace simdrive
