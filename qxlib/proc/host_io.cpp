/*
 * Carries out host-side requests through the standard commands of one port: a write, read and
 * compare test, zero writes, sanitize and dataset management. Sizes are checked before the first
 * command is sent. The compare test uses one buffer in turn for the pattern, the data read back
 * and the record of a failure, so the caller's content is lost.
 */
#include "qxlib/config/image_io.h"
#include "qxlib/proc/host_io.h"

#include <array>
#include <cstring>

#include "platform/clock.h"
#include "qxlib/transport/std_commands.h"
#include "qxlib/base/trace.h"

namespace {

using qx::PutLe32;

constexpr std::size_t kSector = 512;
constexpr std::uint32_t kSettleMs = 100;
constexpr std::size_t kMismatchBytes = 6 * 4;
constexpr std::size_t kRangeListBytes = 4096;

bool Fits(const BYTE* buffer, std::size_t buffer_bytes, int sectors, std::size_t at_least = 0) {
  // The sign is tested before the cast, as a negative count would turn into a huge size_t.
  return buffer != nullptr && sectors > 0 && static_cast<std::size_t>(sectors) * kSector <= buffer_bytes &&
         at_least <= buffer_bytes;
}

// The mismatch record at the start of the buffer.
void Mismatch(BYTE* buffer, DWORD kind, DWORD lba_low, DWORD lba_high, DWORD expected = 0, DWORD read = 0,
              DWORD index = 0) {
  // Clearing all 24 bytes first leaves zeros in the fields that a kind does not use.
  std::memset(buffer, 0, kMismatchBytes);
  PutLe32(buffer, kind);
  if (kind == kRwFlushFailed) return;
  PutLe32(buffer + 4, lba_low);
  PutLe32(buffer + 8, lba_high);
  if (kind != kRwDataDiffer) return;
  PutLe32(buffer + 12, expected);
  PutLe32(buffer + 16, read);
  PutLe32(buffer + 20, index);
}

// A sector holds 256 words, so its content follows from its own LBA wherever the transfer starts:
// LBA 3 begins with 0x0300 even as the second sector of a transfer from LBA 2. The pattern repeats
// every 256 LBAs.
WORD PatternWord(DWORD lba_low, std::size_t index) { return static_cast<WORD>(lba_low * 256u + index); }

}  // namespace

int VP_WriteReadCompare(BYTE port, BYTE* buffer, std::size_t buffer_bytes, int sectors, DWORD lba_low,
                        DWORD lba_high) {
  if (!Fits(buffer, buffer_bytes, sectors, kMismatchBytes)) {
    DebugPrint("######### - [%d]VP_WriteReadCompare - %d sectors do not fit a buffer of %zu bytes\n", port, sectors,
               buffer_bytes);
    return 0;
  }
  const std::size_t words = static_cast<std::size_t>(sectors) * kSector / 2;
  for (std::size_t i = 0; i < words; ++i) {
    const WORD word = PatternWord(lba_low, i);
    buffer[2 * i] = static_cast<BYTE>(word);
    buffer[2 * i + 1] = static_cast<BYTE>(word >> 8);
  }
  if (VC_STD_Write(port, buffer, sectors, lba_low, lba_high) != 1) {
    Mismatch(buffer, kRwWriteFailed, lba_low, lba_high);
    return 0;
  }
  // Without this the pattern would still be in the buffer, and a read that delivered nothing would
  // compare as equal.
  std::memset(buffer, 0, words * 2);
  if (VC_STD_Flush(port) != 1) {
    Mismatch(buffer, kRwFlushFailed, lba_low, lba_high);
    return 0;
  }
  platform::SleepMs(kSettleMs);
  if (VC_STD_Read(port, buffer, sectors, lba_low, lba_high) != 1) {
    Mismatch(buffer, kRwReadFailed, lba_low, lba_high);
    return 0;
  }
  for (std::size_t i = 0; i < words; ++i) {
    const WORD expected = PatternWord(lba_low, i);
    const WORD read = static_cast<WORD>(buffer[2 * i] | buffer[2 * i + 1] << 8);
    if (read != expected) {
      Mismatch(buffer, kRwDataDiffer, lba_low, lba_high, expected, read, static_cast<DWORD>(i));
      return 0;
    }
  }
  return 1;
}

int VP_WriteZero(BYTE port, BYTE* buffer, std::size_t buffer_bytes, int sectors, DWORD lba_low, DWORD lba_high) {
  if (!Fits(buffer, buffer_bytes, sectors)) return 0;
  std::memset(buffer, 0, static_cast<std::size_t>(sectors) * kSector);
  return VC_STD_Write(port, buffer, sectors, lba_low, lba_high) == 1 ? 1 : 0;
}

int VA_W_Zero(BYTE port, BYTE* buffer, std::size_t buffer_bytes, int sectors, DWORD lba) {
  // The high LBA word is fixed at 0, so this form starts within the first 2^32 sectors.
  return VP_WriteZero(port, buffer, buffer_bytes, sectors, lba, 0);
}

bool VP_Sanitize(BYTE port, BYTE action) {
  DebugPrint("######### - VP_Sanitize\n");
  return VC_STD_Sanitize(port, action) == 1;
}

bool VP_DataSet_Management(BYTE port, BYTE* range_list, std::size_t range_list_bytes, DWORD attribute,
                           int range_count) {
  DebugPrint("######### - VP_DataSet_Management\n");
  // Three ranges use 56 bytes. The 4,096-byte list admits 255 ranges (4,088 bytes); 256 would need
  // 4,104 and are refused.
  const std::size_t used = 8u + 16u * static_cast<std::size_t>(range_count < 0 ? 0 : range_count);
  if (range_list == nullptr || range_count < 0 || used > range_list_bytes || used > kRangeListBytes) return false;
  // The command always carries a 4,096-byte list; the caller's may be shorter.
  std::array<BYTE, kRangeListBytes> list{};
  std::memcpy(list.data(), range_list, used);
  return VC_STD_DataSet_Management(port, list.data(), attribute, range_count) == 1;
}
