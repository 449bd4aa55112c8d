/*
 * Turns a DieTestInfo into its 80-byte image and back, field by field at fixed offsets, with Put16
 * and Get16 fixing the byte order of the 16-bit values. Writer and reader share the named offsets,
 * so a field moved there moves in both. The serial text is held as a zero-filled character array
 * that is copied as raw bytes in both directions.
 */
#include "station/core/sorting/results/die_test_info.h"

#include <algorithm>
#include <cstring>

namespace {

// Byte positions of the fields inside the record.
constexpr std::size_t kAtTotalBad = 3, kAtEraseFail = 5, kAtProgramFail = 7, kAtEccFail = 9,
                      kAtFactoryBad = 11, kAtPlane0 = 13, kAtTestResult = 21, kAtErase = 22,
                      kAtProgSlc = 24, kAtReadSlc = 26, kAtProg = 28, kAtRead = 30,
                      kAtSerial = 32;

// Low byte first: 0x1234 is stored as 0x34, 0x12.
void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t Get16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

}  // namespace

std::string DieTestInfo::SerialText() const {
  const auto end = std::find(serial.begin(), serial.end(), '\0');
  return std::string(serial.begin(), end);
}

void DieTestInfo::SetSerial(const std::string& text) {
  serial.fill('\0');
  // The limit of 47 leaves the last of the 48 characters at the zero that fill put there.
  const std::size_t n = std::min(text.size(), kDieTestInfoSerialBytes - 1);
  std::memcpy(serial.data(), text.data(), n);
}

std::array<std::uint8_t, kDieTestInfoBytes> WriteDieTestInfo(const DieTestInfo& info) {
  std::array<std::uint8_t, kDieTestInfoBytes> out{};
  std::uint8_t* b = out.data();
  b[0] = info.channel;
  b[1] = info.bank;
  b[2] = info.lun;
  Put16(b + kAtTotalBad, info.TotalBadNum);
  Put16(b + kAtEraseFail, info.EraseFailNum);
  Put16(b + kAtProgramFail, info.ProgramFailNum);
  Put16(b + kAtEccFail, info.ECCFailNum);
  Put16(b + kAtFactoryBad, info.FactoryBadNum);
  const std::uint16_t planes[4] = {info.Plane0Num, info.Plane1Num, info.Plane2Num,
                                   info.Plane3Num};
  // The planes land at offsets 13, 15, 17 and 19, ending right before the test result at 21.
  for (int p = 0; p < 4; ++p) Put16(b + kAtPlane0 + 2 * p, planes[p]);
  b[kAtTestResult] = info.TestResult;
  b[kAtErase] = info.tErase_SLC;
  b[kAtErase + 1] = info.tErase;
  Put16(b + kAtProgSlc, info.tProg_SLC);
  Put16(b + kAtReadSlc, info.tRead_SLC);
  Put16(b + kAtProg, info.tProg);
  Put16(b + kAtRead, info.tRead);
  // Copies bytes 32 to 78 only, so a text that fills all 48 characters loses its last one.
  std::memcpy(b + kAtSerial, info.serial.data(), kDieTestInfoSerialBytes - 1);
  b[kDieTestInfoBytes - 1] = 0;
  return out;
}

bool ReadDieTestInfo(const std::uint8_t* bytes, std::size_t length, DieTestInfo& info) {
  info = DieTestInfo{};
  if (bytes == nullptr && length != 0) return false;
  // Decoding from a zero-filled copy keeps the offsets below in range for short input: with 30
  // bytes, tRead and the serial come out as zero.
  std::uint8_t b[kDieTestInfoBytes] = {};
  if (length > 0) std::memcpy(b, bytes, std::min(length, kDieTestInfoBytes));
  info.channel = b[0];
  info.bank = b[1];
  info.lun = b[2];
  info.TotalBadNum = Get16(b + kAtTotalBad);
  info.EraseFailNum = Get16(b + kAtEraseFail);
  info.ProgramFailNum = Get16(b + kAtProgramFail);
  info.ECCFailNum = Get16(b + kAtEccFail);
  info.FactoryBadNum = Get16(b + kAtFactoryBad);
  info.Plane0Num = Get16(b + kAtPlane0);
  info.Plane1Num = Get16(b + kAtPlane0 + 2);
  info.Plane2Num = Get16(b + kAtPlane0 + 4);
  info.Plane3Num = Get16(b + kAtPlane0 + 6);
  info.TestResult = b[kAtTestResult];
  info.tErase_SLC = b[kAtErase];
  info.tErase = b[kAtErase + 1];
  info.tProg_SLC = Get16(b + kAtProgSlc);
  info.tRead_SLC = Get16(b + kAtReadSlc);
  info.tProg = Get16(b + kAtProg);
  info.tRead = Get16(b + kAtRead);
  // Takes all 48 bytes, so the copy may lack a zero; SerialText then stops at the array's end.
  std::memcpy(info.serial.data(), b + kAtSerial, kDieTestInfoSerialBytes);
  return true;
}
