// Writes a folder of die files, with the cases a workbook must carry, and the analysis workbook
// of that folder; prints the workbook's path. Used by check_workbook.py.
//   rdt_make_workbook <folder>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "station/core/sorting/results/die_test_info.h"
#include "station/core/sorting/rdt_analysis.h"

namespace {

// Binary mode keeps every byte as given, and truncation lets a second run replace the files of the
// first. An empty vector still creates the file, which short0.bin relies on.
void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies the serialized record into a vector, so that a caller can lengthen it past the record's
// size.
std::vector<std::uint8_t> Bytes(const DieTestInfo& info) {
  const auto bytes = WriteDieTestInfo(info);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "AnalysisData";
  std::filesystem::create_directories(folder);

  // Records over the value ranges: every field distinct, the largest values, pass and fail.
  for (int i = 0; i < 40; ++i) {
    DieTestInfo info;
    // Channel, bank and lun together spell out i, so no two records share a die position: i = 37
    // gives channel 5, bank 0 and lun 1.
    info.channel = static_cast<std::uint8_t>(i % 8);
    info.bank = static_cast<std::uint8_t>(i / 8 % 4);
    info.lun = static_cast<std::uint8_t>(i / 32);
    // The multipliers keep the largest i, 39, inside the field: 39 * 1637 = 63843 fits in 16 bits,
    // and 39 * 6 = 234 for TestResult fits in 8.
    info.TotalBadNum = static_cast<std::uint16_t>(i * 1637);
    info.EraseFailNum = static_cast<std::uint16_t>(i * 3);
    info.ProgramFailNum = static_cast<std::uint16_t>(i * 5);
    info.ECCFailNum = static_cast<std::uint16_t>(i * 7);
    info.FactoryBadNum = static_cast<std::uint16_t>(65535 - i);
    info.Plane0Num = static_cast<std::uint16_t>(i % 5);
    info.Plane1Num = static_cast<std::uint16_t>(i % 7);
    info.Plane2Num = static_cast<std::uint16_t>(i % 11);
    info.Plane3Num = static_cast<std::uint16_t>(i % 3);
    info.TestResult = static_cast<std::uint8_t>(i % 4 == 0 ? 0 : i * 6);
    info.tErase_SLC = static_cast<std::uint8_t>(255 - i);
    info.tErase = static_cast<std::uint8_t>(i);
    info.tProg_SLC = static_cast<std::uint16_t>(i * 1000);
    info.tRead_SLC = static_cast<std::uint16_t>(i * 11);
    info.tProg = 65535;
    info.tRead = static_cast<std::uint16_t>(i * 13);
    // Every fifth serial is digits only, such as 1000005, and the others hold letters, a dash and
    // a space, such as "SN-7 A".
    info.SetSerial(i % 5 == 0 ? std::to_string(1000000 + i) : "SN-" + std::to_string(i) + " A");
    char name[64];
    std::snprintf(name, sizeof name, "DieTestInfo_%02d.bin", i);
    WriteFile(folder / name, Bytes(info));
  }
  DieTestInfo odd;
  // The literal is split because a hex escape takes in every hex digit after it: unsplit, "\xFFab"
  // would be read as one escape.
  odd.SetSerial(std::string("\x80\xFF" "ab\x07" "c"));
  WriteFile(folder / "Odd.BIN", Bytes(odd));
  DieTestInfo empty_serial;
  empty_serial.TestResult = 1;
  WriteFile(folder / "empty_serial.bin", Bytes(empty_serial));
  // A serial of 60 characters and no zero, in a file longer than the record.
  std::vector<std::uint8_t> long_serial = Bytes(DieTestInfo{});
  long_serial.resize(92);
  // The fill begins at the serial's offset and runs past the record's end. The resize has to come
  // first, as it sets that end and may move the buffer.
  std::fill(long_serial.begin() + (kDieTestInfoBytes - kDieTestInfoSerialBytes), long_serial.end(), 'L');
  WriteFile(folder / "long_serial.bin", long_serial);
  WriteFile(folder / "short0.bin", {});
  WriteFile(folder / "short10.bin", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // Entries the workbook leaves out.
  WriteFile(folder / ".hidden.bin", Bytes(odd));
  WriteFile(folder / "notes.txt", {'x'});
  // A directory with a .bin name, so the extension alone does not make an entry a die file.
  std::filesystem::create_directory(folder / "folder.bin");

  const std::string folder_text = folder.string() + "/";
  const AnalysisListing listing = ListAnalysisFiles(folder_text);
  const AnalysisWorkbook book = BuildRdtAnalysisWorkbook(folder_text, listing.paths, [] {
    // A fixed clock in place of the current time: months count from 0, so this is 3 March,
    // 14:05:09. The day, minute and second have one digit each.
    std::tm t{};
    t.tm_mon = 2;
    t.tm_mday = 3;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    return t;
  });
  if (!listing.error.empty() || !book.error.empty()) {
    std::fprintf(stderr, "%s%s\n", listing.error.c_str(), book.error.c_str());
    return 1;
  }
  std::printf("%s\n", book.path.c_str());
  return 0;
}
