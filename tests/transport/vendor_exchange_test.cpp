#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/device.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/instance.h"
#include "qxlib/transport/std_commands.h"
#include "qxlib/transport/vendor_commands.h"
#include "qxlib/transport/vendor_exchange.h"
#include "simdrive/firmware/firmware.h"
#include "simdrive/sim_drive.h"
#include "tests/support/fast_clock.h"
#include "tests/support/sim_firmware.h"
#include "tests/support/sim_ports.h"
#include "tests/support/stand_in_firmware.h"
#include "tests/support/trace_capture.h"

using simdrive::Attachment;

namespace {

// Also used as a direct index into AP_Instance, so it must stay below the table's size; the port
// numbers 128 and 255 are tested further down as out of range.
constexpr BYTE kPort = 5;

// One NVMe command as the controller received it, whichever transport carried it.
struct Sent {
  // The 64-byte NVMe submission entry. Dword n starts at byte 4 * n, so Dword(10) is read from
  // byte 40, and the opcode is the lowest byte of Dword 0.
  std::array<std::uint8_t, 64> entry{};
  // Stays empty when the log holds no data for the command.
  std::vector<std::uint8_t> data;
  std::uint8_t opcode() const { return entry[0]; }
  std::uint32_t Dword(int n) const { return platform::CommandDword(entry, n); }
};

// Decodes a drive's wire log into the NVMe commands that reached the controller: the direct
// path logs them as they are, the bridges inside their tunnel command blocks.
std::vector<Sent> NvmeCommands(const std::vector<simdrive::WireEntry>& log) {
  // A bridge spreads one NVMe command over several SCSI commands. The phase that carries the entry
  // appends a Sent, and a later phase fills in the data of the last one, so the result depends on
  // reading the log in order.
  std::vector<Sent> sent;
  for (const auto& entry : log) {
    if (entry.kind == simdrive::WireEntry::Kind::Nvme) {
      sent.push_back({entry.command, entry.data});
      continue;
    }
    // Bytes 0 to 2 of the command block are read below, so shorter blocks are skipped here.
    if (entry.kind != simdrive::WireEntry::Kind::Scsi || entry.cdb.size() < 3) continue;
    const auto& cdb = entry.cdb;
    if (cdb[0] == 0xA1) {  // JMicron: payload "NVME" + entry, then the data or completion phase
      // The low seven bits of byte 1 select the phase; the top bit is masked off so that it cannot
      // affect the match. The size limit is the 8 bytes before the entry plus its 64 bytes, 72 in
      // all.
      if ((cdb[1] & 0x7F) == 0x00 && entry.data.size() >= 72) {
        Sent s;
        std::memcpy(s.entry.data(), entry.data.data() + 8, 64);
        sent.push_back(s);
      } else if (!sent.empty() && ((cdb[1] & 0x7F) == 0x02 || (cdb[1] & 0x7F) == 0x03)) {
        // Data belongs to the latest command. The empty check above covers a log that starts in
        // the middle of an exchange, where back() would have no element to return.
        sent.back().data = entry.data;
      }
    } else if ((cdb[0] == 0xEA || cdb[0] == 0xEB) && cdb[1] == 0x5A) {  // ASMedia
      // This bridge puts the phase in byte 2: 0x80 carries the entry from offset 0 with no header
      // before it, 0x81 carries the data.
      if (cdb[2] == 0x80 && entry.data.size() >= 64) {
        Sent s;
        std::memcpy(s.entry.data(), entry.data.data(), 64);
        sent.push_back(s);
      } else if (cdb[2] == 0x81 && !sent.empty()) {
        sent.back().data = entry.data;
      }
    }
  }
  return sent;
}

// Only the vendor exchange's commands (not vendor mode on and off, not standard commands).
std::vector<Sent> VendorExchange(const simdrive::SimDrive& drive) {
  std::vector<Sent> exchange;
  for (const Sent& s : NvmeCommands(drive.WireLog())) {
    // The mask drops the low byte of Dword 14, which holds the sub-code, so both phases pass:
    // 0x001234FF and 0x00123486 each reduce to 0x00123400. Testing the opcode alone would also let
    // through 0xC1 and 0xC2 commands that are not part of the exchange.
    if ((s.opcode() == 0xC1 || s.opcode() == 0xC2) && (s.Dword(14) & 0xFFFFFF00u) == 0x00123400u) {
      exchange.push_back(s);
    }
  }
  return exchange;
}

// Turns text such as "FF E5 86" into the bytes 0xFF, 0xE5, 0x86. Spaces are optional, but digits
// must come in pairs because each step consumes two characters. A character pair that is not hex
// makes std::stoul throw.
std::vector<std::uint8_t> Hex(const char* text) {
  std::vector<std::uint8_t> bytes;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return bytes;
}

// Returns bytes 32 to 71 of the Identify data, the part in which the tests look for the name of
// the running firmware. A failed call yields a text that contains neither "Loader" nor "GDP".
std::string IdentifyText(BYTE port) {
  BYTE identify[4096] = {};
  if (VC_STD_Identify(port, identify, 1) != 1) return "<no answer>";
  return std::string(reinterpret_cast<const char*>(identify) + 32, 40);
}

// Reads 8 sectors, which exactly fill the 4096-byte buffer, from address 0 and returns the 5 bytes
// at offset 448. The length is fixed, so zero bytes are kept in the string and must be matched by
// a string of five zeros, not by an empty one.
std::string RamSignature(BYTE port) {
  BYTE ram[4096] = {};
  if (VC_LDR_CmdReadRam(port, ram, 8, 0) != 1) return "<no answer>";
  return std::string(reinterpret_cast<const char*>(ram) + 448, 5);
}

// Builds a recognisable code image: byte i is i * 7 modulo 256, with the signature laid over
// offset 448, where RamSignature looks for it. The size must be at least 453 and the signature at
// least 5 characters long.
std::vector<std::uint8_t> CodeImage(const char* signature, std::size_t size) {
  std::vector<std::uint8_t> code(size);
  for (std::size_t i = 0; i < size; ++i) code[i] = static_cast<std::uint8_t>(i * 7);
  std::memcpy(code.data() + 448, signature, 5);
  return code;
}

// Runs the same tests over each attachment. The expectations are written on decoded NVMe commands,
// so they hold unchanged whether the drive sits behind a bridge or not.
class VendorExchangeOverTransport : public ::testing::TestWithParam<Attachment> {
 protected:
  void SetUp() override {
    // The settings records are global, so they are reset before the drive is attached and again in
    // TearDown; otherwise one test's settings could change the blocks another test expects.
    ResetSettingsRecords();
    drive_ = ports_.Attach(kPort, GetParam());
    drive_->SetWireLogEnabled(true);
    firmware_ = InstallFirmware(*drive_);
  }
  void TearDown() override { ResetSettingsRecords(); }

  // After a jump the drive is off the bus for a while: poll Identify, then switch vendor mode
  // back on, as the station does.
  void WaitForDriveAndEnable() {
    // Stops at the first Identify that succeeds, and after 100 polls at the latest, so a drive
    // that never returns cannot hang the test. In that case the enable call below reports the
    // failure.
    for (int poll = 0; poll < 100 && VC_STD_Identify(kPort, identify_, 1) != 1; ++poll) platform::SleepMs(100);
    ASSERT_EQ(VC_EnableVendorCmd(kPort), 1);
  }

  // Members are built in this order and destroyed in reverse, so the clock exists before the ports
  // and outlives them.
  FastClock clock_{1000};
  SimPorts ports_;
  std::shared_ptr<simdrive::SimDrive> drive_;
  std::shared_ptr<simdrive::Firmware> firmware_;
  BYTE identify_[4096] = {};
};

// Walks the drive through its three firmware states and back to the first. After each jump both
// the Identify text and the signature in RAM are checked, so a change of name without a change of
// code, or the reverse, would show.
TEST_P(VendorExchangeOverTransport, LoaderToDiagnosticToSystemAndBack) {
  ASSERT_EQ(VC_EnableVendorCmd(kPort), 1);
  EXPECT_NE(IdentifyText(kPort).find("Loader"), std::string::npos);
  EXPECT_EQ(RamSignature(kPort), std::string(5, '\0'));

  // Load the diagnostic firmware: code in 64 KiB pieces, its signature data, the jump.
  const std::vector<std::uint8_t> code = CodeImage("QXGDP", 65536 + 512);
  // 128 sectors of 512 bytes are the first 65536 bytes of the image. The remaining 512 bytes
  // follow as one sector, at a target address that is also 0x10000 higher, so the image lies in
  // RAM without a gap.
  ASSERT_EQ(VC_LDR_CmdWriteRam(kPort, code.data(), 128, 0x00100000), 1);
  ASSERT_EQ(VC_LDR_CmdWriteRam(kPort, code.data() + 65536, 1, 0x00110000), 1);
  const std::vector<std::uint8_t> signature_data(512, 0x5A);
  ASSERT_EQ(VC_LDR_CmdWriteRamRsa(kPort, signature_data.data(), 1, 10, 16), 1);
  ASSERT_EQ(VC_LDR_CmdJumpToPRAM(kPort, 1), 1);
  WaitForDriveAndEnable();
  EXPECT_NE(IdentifyText(kPort).find("GDP"), std::string::npos);
  EXPECT_EQ(RamSignature(kPort), "QXGDP");
  BYTE status = 0xEE;
  ASSERT_EQ(VC_GDP_CmdGetReturn(kPort, &status, nullptr), 1);
  EXPECT_NE(status, 0xAA);

  // The loader blocks carry a system-firmware code page: event 0 boots it.
  firmware_->Flash().Program({0, 0, 2}, firmware_->BootCodePage(), CodeImage("QXSSD", 4096));
  ASSERT_EQ(VC_LDR_CmdJumpToROM(kPort, 0), 1);
  WaitForDriveAndEnable();
  const std::string system_text = IdentifyText(kPort);
  EXPECT_EQ(system_text.find("Loader"), std::string::npos);
  EXPECT_EQ(system_text.find("GDP"), std::string::npos);
  EXPECT_EQ(RamSignature(kPort), "QXSSD");
  BYTE bad_units[64 * 512];
  EXPECT_EQ(VC_SYS_GetBadUnit(kPort, bad_units, 64, 0, 0), 1);
  EXPECT_EQ(VC_GDP_CmdGetReturn(kPort, &status, nullptr), 1)
      << "opcode 0x00 reaches the system firmware as its bad-unit list (the reply is not judged)";

  // Event 1: back to the ROM loader.
  ASSERT_EQ(VC_LDR_CmdJumpToROM(kPort, 1), 1);
  WaitForDriveAndEnable();
  EXPECT_NE(IdentifyText(kPort).find("Loader"), std::string::npos);
  EXPECT_EQ(RamSignature(kPort), std::string(5, '\0'));
}

TEST_P(VendorExchangeOverTransport, PhasesCarryTheBlockAndTheDataByteExact) {
  ASSERT_EQ(VC_EnableVendorCmd(kPort), 1);
  std::vector<std::uint8_t> pattern(32 * 512);
  // Mixing in the high byte makes every 256-byte stretch of the 16384 bytes different. Offset
  // 0x0000 gives 0x00, but offset 0x0100 gives 0x01, so a swapped or repeated sector fails the
  // comparison, which a plain i modulo 256 would not reveal.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  ASSERT_EQ(VC_LDR_CmdWriteRam(kPort, pattern.data(), 32, 0xCCCCCCCC), 1);

  // Drops the enable and write traffic, so that the two commands counted below are those of the
  // read alone.
  drive_->ClearWireLog();
  std::vector<std::uint8_t> back(32 * 512);
  ASSERT_EQ(VC_LDR_CmdReadRam(kPort, back.data(), 32, 0xCCCCCCCC), 1);
  EXPECT_EQ(back, pattern);
  auto sent = VendorExchange(*drive_);
  ASSERT_EQ(sent.size(), 2u);
  // Command phase: one sector holding the block, zero-padded, sub-code 0xFF.
  EXPECT_EQ(sent[0].opcode(), 0xC1);
  // Dword 10 counts 4-byte units while Dword 15 counts sectors: one sector is 512 / 4 = 128 units,
  // and the 32-sector data phase below has 32 * 128 = 4096.
  EXPECT_EQ(sent[0].Dword(10), 128u);
  EXPECT_EQ(sent[0].Dword(14), 0x001234FFu);
  EXPECT_EQ(sent[0].Dword(15), 1u);
  // Byte 2 is the opcode, 0x86 for a RAM read, and bytes 4 to 7 hold the address. The opcode comes
  // back as the sub-code of the data phase, 0x00123400 | 0x86.
  std::vector<std::uint8_t> sector = Hex("FF E5 86 00 CC CC CC CC 00 00 00 00");
  sector.resize(512, 0);
  EXPECT_EQ(sent[0].data, sector);
  // Data phase: 32 sectors from the drive, sub-code = the opcode.
  EXPECT_EQ(sent[1].opcode(), 0xC2);
  EXPECT_EQ(sent[1].Dword(10), 32u * 128);
  EXPECT_EQ(sent[1].Dword(14), 0x00123486u);
  EXPECT_EQ(sent[1].Dword(15), 32u);
  EXPECT_EQ(sent[1].data, pattern);

  // A command without data: exactly one sector with sub-code 0xFF, nothing else.
  drive_->ClearWireLog();
  // The jump comes last because it takes the drive off the bus. Only the log is read afterwards,
  // so no wait is needed.
  ASSERT_EQ(VC_LDR_CmdJumpToROM(kPort, 1), 1);
  sent = VendorExchange(*drive_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Dword(14), 0x001234FFu);
  sector = Hex("FF E5 83 01 00 00 00 00 00 00 00 00");
  sector.resize(512, 0);
  EXPECT_EQ(sent[0].data, sector);
}

// The exchange must stop when its command phase fails: the drive has then not accepted a block,
// and a data phase would have nothing to refer to.
TEST_P(VendorExchangeOverTransport, CommandPhaseFailureSendsNoDataPhase) {
  ASSERT_EQ(VC_EnableVendorCmd(kPort), 1);
  drive_->ClearWireLog();
  simdrive::FaultPlan plan;
  plan.phase_faults.push_back({1, 0, simdrive::FaultAction::TransportError});  // the next command
  drive_->SetFaultPlan(plan);
  TraceCapture trace;
  BYTE ram[4096];
  EXPECT_EQ(VC_LDR_CmdReadRam(kPort, ram, 8, 0), 2);
  // Looks at all decoded commands instead of the VendorExchange subset, so a 0xC2 with any other
  // Dword 14 would be caught too.
  for (const Sent& s : NvmeCommands(drive_->WireLog())) EXPECT_NE(s.opcode(), 0xC2);
  // The failing write is traced under the name of the transport's own function. Both bridges share
  // one name and the direct path has another; the command's own failure line then follows for all
  // three.
  const std::string first = GetParam() == Attachment::Direct ? "NVMeVendorCmdWrite" : "VC_Bridge_VendorCmdWrite";
  EXPECT_TRUE(trace.Contains("######### - " + first + " - first vendor write fail!\n")) << trace.All();
  EXPECT_TRUE(trace.Contains("######### - VC_LDR_CmdReadRam fail!\n"));
}

INSTANTIATE_TEST_SUITE_P(Transports, VendorExchangeOverTransport,
                         ::testing::Values(Attachment::JMicron, Attachment::ASMedia, Attachment::Direct),
                         [](const auto& info) {
                           // The returned text becomes the suffix of the test name, so it must be
                           // unique per value and made of letters, digits or underscores.
                           switch (info.param) {
                             case Attachment::JMicron:
                               return std::string("JMicron");
                             case Attachment::ASMedia:
                               return std::string("ASMedia");
                             default:
                               return std::string("Direct");
                           }
                         });

TEST(VendorExchange, PortWithoutTransportSendsNothingAndFails) {
  SimPorts ports;
  TraceCapture trace;
  // An empty record stands for a port with no transport, whatever an earlier test left in the
  // global table. The return values differ by layer: 3 from switching vendor mode, false from the
  // raw exchange and 2 from a command built on it.
  AP_Instance[kPort] = {};
  const BYTE block[12] = {0xFF, 0xE5, 0x83};
  EXPECT_EQ(VC_EnableVendorCmd(kPort), 3);
  EXPECT_EQ(VC_DisableVendorCmd(kPort), 3);
  EXPECT_FALSE(VC_VendorCmd(kPort, block, 12, nullptr, 0, 0));
  EXPECT_EQ(VC_LDR_CmdJumpToROM(kPort, 1), 2);
  // A port number beyond the instance table has no record to read.
  for (const BYTE port : {BYTE{128}, BYTE{255}}) {
    EXPECT_EQ(VC_EnableVendorCmd(port), 3);
    EXPECT_EQ(VC_DisableVendorCmd(port), 3);
    EXPECT_FALSE(VC_VendorCmd(port, block, 12, nullptr, 0, 0));
    BYTE page[512];
    EXPECT_EQ(VC_GDP_CmdPageRead(port, 0, 0, 0, 0, 0, 0, 0, page, 1), 2);
  }
}

// Every command through the direct path to a drive that accepts anything: the block that
// reaches the drive, its data phase and the arguments' places in it.
class VendorCommandTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsRecords();
    drive_ = ports_.Attach(kPort, Attachment::Direct);
    drive_->SetWireLogEnabled(true);
    firmware_ = std::make_shared<StandInFirmware>();
    firmware_->jump_opcode = 0;  // never switches
    drive_->SetFirmware(firmware_);
    ASSERT_EQ(VC_EnableVendorCmd(kPort), 1);
  }
  void TearDown() override { ResetSettingsRecords(); }

  SimPorts ports_;
  std::shared_ptr<simdrive::SimDrive> drive_;
  std::shared_ptr<StandInFirmware> firmware_;
};

TEST_F(VendorCommandTable, EveryCommandSendsItsBlockAndDataPhase) {
  // Holds 256 sectors, well above the largest case of 64, and is static to keep 128 KiB off the
  // stack.
  static BYTE buffer[256 * 512];
  struct Case {
    const char* name;
    // Deferred so that the loop can clear the log and set the reply before the command runs. The
    // lambdas capture locals by reference, so they must not outlive this function.
    std::function<int()> call;
    const char* block;  // 12 or 16 bytes
    int data;           // 0 none, 1 from the drive, 2 to the drive
    std::uint32_t sectors;
  };
  const BYTE p = kPort;
  BYTE* b = buffer;
  // Blocks start with FF E5 and the opcode; arguments follow with the high byte first, so 0x0123
  // in PageRead becomes 01 23. Many arguments have distinct values so that swapped fields show up.
  // WriteSPI takes its length in bytes: 0x1000 fills the last four bytes, and 4096 / 512 gives its
  // 8 sectors. In PageWrite, byte 10 is 0x0D, which equals 0x01 | (3 << 2).
  const Case cases[] = {
      {"JumpToPRAM", [&] { return VC_LDR_CmdJumpToPRAM(p, 2); }, "FF E5 82 02 00 00 00 00 00 00 00 00", 0, 0},
      {"JumpToROM", [&] { return VC_LDR_CmdJumpToROM(p, 0); }, "FF E5 83 00 00 00 00 00 00 00 00 00", 0, 0},
      {"GetReg", [&] { return VC_LDR_CmdGetReg(p, 0x0600D104, b); }, "FF E5 84 06 00 D1 04 00 00 00 00 00", 1, 1},
      {"WriteRam", [&] { return VC_LDR_CmdWriteRam(p, b, 32, 0xCCCCCCCC); }, "FF E5 87 00 CC CC CC CC 00 00 00 00", 2,
       32},
      {"WriteRamRsa", [&] { return VC_LDR_CmdWriteRamRsa(p, b, 6, 10, 1024); },
       "FF E5 87 0A 00 00 04 00 00 00 00 00 00 00 00 00", 2, 6},
      {"ReadRam", [&] { return VC_LDR_CmdReadRam(p, b, 8, 0x81F000); }, "FF E5 86 00 00 81 F0 00 00 00 00 00", 1, 8},
      {"InitGDP", [&] { return VC_GDP_CmdInitGDP(p, b, 2); }, "FF E5 11 00 00 00 00 00 00 00 00 00", 2, 2},
      {"GetReturn", [&] { return VC_GDP_CmdGetReturn(p, b, nullptr); }, "FF E5 00 00 00 00 00 00 00 00 00 00", 1, 1},
      {"ReadFlashID", [&] { return VC_GDP_CmdReadFlashID(p, 3, 0x12, b, 1); }, "FF E5 88 03 12 00 00 00 00 00 00 00",
       1, 1},
      {"LCDL_Test", [&] { return VC_GDP_LCDL_Test(p, 0, 1, 0x11223344, 0x50, b); },
       "FF E5 54 00 01 11 22 33 44 00 00 00 50 00 00 00", 2, 1},
      {"GetLcdl", [&] { return VC_GDP_CmdGetLcdl(p, 1, b); }, "FF E5 56 01 00 00 00 00 00 00 00 00", 1, 1},
      {"ZQ", [&] { return VC_GDP_ZQ_Calibration(p, 0, b); }, "FF E5 55 00 00 00 00 00 00 00 00 00", 1, 1},
      {"PageRead", [&] { return VC_GDP_CmdPageRead(p, 1, 0x11, 0x0123, 0x0456, 2, 1, 0, b, 32); },
       "FF E5 89 01 11 01 23 04 56 02 01 00", 1, 32},
      {"PageWrite", [&] { return VC_GDP_CmdPageWrite(p, 2, 3, 0x0A0B, 0x0C0D, 1, 0x01, 0x07, b, 32, 3); },
       "FF E5 8A 02 03 0A 0B 0C 0D 01 0D 07", 2, 32},
      {"PageWriteInterleave", [&] { return VC_GDP_CmdPageWriteInterleave(p, 0, 0, 5, 92, 1, 1, 0, b, 32); },
       "FF E5 4C 00 00 00 05 00 5C 01 01 00", 2, 32},
      {"EraseSPI", [&] { return VC_GDP_CmdEraseSPI(p); }, "FF E5 0A 00 00 00 00 00 00 00 00 00", 0, 0},
      {"WriteSPI", [&] { return VC_GDP_CmdWriteSPI(p, 0x10000, 0x1000, b); }, "FF E5 0C 00 00 01 00 00 00 00 10 00",
       2, 8},
      {"BlockErase", [&] { return VC_GDP_CmdBlockErase(p, 255, 255, 0x0102, 1, 0); },
       "FF E5 8B FF FF 01 02 01 00 00 00 00", 0, 0},
      {"ScanDefectBad", [&] { return VC_GDP_CmdScanDefectBad(p, 1); }, "FF E5 02 01 00 00 00 00 00 00 00 00", 0, 0},
      {"GetDefectBadTab", [&] { return VC_GDP_CmdGetDefectBadTab(p, b, 32); }, "FF E5 31 00 00 00 00 00 00 00 00 00",
       1, 32},
      {"GetFlashModule", [&] { return VC_GDP_CmdGetFlashModule(p, b, 1); }, "FF E5 05 00 00 00 00 00 00 00 00 00", 1,
       1},
      {"GetCodeBlock", [&] { return VC_GDP_CmdGetCodeBlock(p, b, 1); }, "FF E5 07 00 00 00 00 00 00 00 00 00", 1, 1},
      {"PreCheckCodeBlock", [&] { return VC_GDP_CmdPreCheckCodeBlock(p, 5, 0); },
       "FF E5 3A 07 00 00 00 00 00 00 00 00", 0, 0},
      {"AutoDetect", [&] { return VC_GDP_CmdAutoDetect(p, b, 1); }, "FF E5 3B 00 00 00 00 00 00 00 00 00", 1, 1},
      {"FlashDiagnostic", [&] { return VC_GDP_CmdFlashDiagnostic(p, 3, 0x40, b); },
       "FF E5 21 03 00 00 40 00 00 00 00 00", 1, 1},
      {"ScanResultBlk",
       [&] {
         // The command takes only the port, so its two arguments come from global settings: 10
         // appears as 0A in byte 3 and the 1 below as byte 4. They are not restored here, so later
         // cases run with them set.
         AP_RDT_Param.RDTSearchRange = 10;
         AP_INIState.InheritAnt = 1;
         return VC_GDP_CmdScanResultBlk(p);
       },
       "FF E5 47 0A 01 00 00 00 00 00 00 00", 0, 0},
      {"GetResultBlk", [&] { return VC_GDP_CmdGetResultBlk(p, b, 1); }, "FF E5 48 00 00 00 00 00 00 00 00 00", 1, 1},
      {"SwitchToLegacy", [&] { return VC_GDP_CmdSwitchToLegacy(p); }, "FF E5 49 00 00 00 00 00 00 00 00 00", 0, 0},
      {"GetSORTStatus",
       [&] {
         // This setting has no parameter in the call, so it must be in the global record before
         // the block is built.
         AP_INIState.TestItemFlags[13] = 1;
         return VC_RDT_CmdGetSORTStatus(p, b, 1);
       },
       "FF E5 3C 00 01 00 00 00 00 00 00 00", 1, 1},
      {"DramTest", [&] { return VC_GDP_CmdDramTest(p, 0x0102, 0x0400); }, "FF E5 4A 01 02 04 00 00 00 00 00 00", 0, 0},
      {"CheckNandTime", [&] { return VC_GDP_CmdCheckNandTime(p, 1, 2, 3, 0x0405, b); },
       "FF E5 4B 01 02 03 04 05 00 00 00 00", 1, 1},
      {"Pcie_LoopBack", [&] { return VC_GDP_CmdPcie_LoopBack(p); }, "FF E5 4E 00 00 00 00 00 00 00 00 00", 0, 0},
      {"SetLoaderBlockMap", [&] { return VC_GDP_CmdSetLoaderBlockMap(p, b, 1); },
       "FF E5 4D 00 00 00 00 00 00 00 00 00", 2, 1},
      {"ReadEfuse", [&] { return VC_GDP_CmdReadEfuse(p, 156, b, 1); }, "FF E5 4F 9C 00 00 00 00 00 00 00 00", 1, 1},
      {"SYS_ReadPage", [&] { return VC_SYS_ReadPage(p, 1, 2, 0x0304, 0x0506, 3, 1, 0xA1B2C3D4, b, 32); },
       "FF E5 04 01 02 03 04 05 06 03 01 00 A1 B2 C3 D4", 1, 32},
      {"SYS_GetBadUnit", [&] { return VC_SYS_GetBadUnit(p, b, 64, 0, 2); },
       "FF E5 00 00 02 00 00 00 00 00 00 00 00 00 00 00", 1, 64},
      {"SYS_GetFlashID", [&] { return VC_SYS_GetFlashID(p, b, 1, 1, 3); },
       "FF E5 36 01 03 00 00 00 00 00 00 00 00 00 00 00", 1, 1},
      {"SYS_GetEraseCount", [&] { return VC_SYS_GetEraseCount(p, b, 64, 0, 0); },
       "FF E5 01 00 00 00 00 00 00 00 00 00 00 00 00 00", 1, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive_->ClearWireLog();
    std::memset(buffer, 0x01, sizeof buffer);  // a passing reply for the judged command
    firmware_->reply = {0x01};
    EXPECT_EQ(c.call(), 1);
    const auto sent = VendorExchange(*drive_);
    // Without data there is only the command phase; with data exactly one more command follows it.
    ASSERT_EQ(sent.size(), c.data == 0 ? 1u : 2u);
    // Padding to a full sector lets 12-byte and 16-byte blocks be compared in the same way, and
    // any stray byte after the block counts as a mismatch.
    std::vector<std::uint8_t> sector = Hex(c.block);
    sector.resize(512, 0);
    EXPECT_EQ(sent[0].Dword(14), 0x001234FFu);
    EXPECT_EQ(sent[0].data, sector);
    if (c.data != 0) {
      // The opcode gives the direction: 0xC2 reads from the drive and 0xC1 writes to it. The
      // command phase is always a write, even for a command that reads.
      EXPECT_EQ(sent[1].opcode(), c.data == 1 ? 0xC2 : 0xC1);
      EXPECT_EQ(sent[1].Dword(14), 0x00123400u | sector[2]);
      EXPECT_EQ(sent[1].Dword(15), c.sectors);
      EXPECT_EQ(sent[1].data.size(), c.sectors * 512);
    }
  }
}

TEST_F(VendorCommandTable, RefusesBadArgumentsBeforeSendingAnything) {
  const BYTE block[16] = {0xFF, 0xE5, 0x86};
  BYTE buffer[512];
  drive_->ClearWireLog();
  // Each call spoils one argument of an otherwise acceptable one: a negative sector count, sectors
  // without a buffer, a block length of 13, and no block at all.
  EXPECT_FALSE(VC_VendorCmd(kPort, block, 12, buffer, -1, 1));
  EXPECT_FALSE(VC_VendorCmd(kPort, block, 12, nullptr, 1, 1));
  EXPECT_FALSE(VC_VendorCmd(kPort, block, 13, buffer, 1, 1));
  EXPECT_FALSE(VC_VendorCmd(kPort, nullptr, 12, buffer, 1, 1));
  // The raw log is checked, not the filtered exchange, so a command of any kind would fail the
  // test.
  EXPECT_TRUE(drive_->WireLog().empty());
}

TEST_F(VendorCommandTable, PageReadInheritBitFollowsTheDriveAndTheSwitch) {
  struct Case {
    // Bit 0x80 is added to the mode only if both the drive's flag and the switch are set: 0x03 |
    // 0x80 = 0x83. The last row shows that a bit the caller has already set is kept when both are
    // 0.
    BYTE inherited, inherit_ant, mode, expected;
  } const cases[] = {{0, 0, 0x03, 0x03}, {1, 0, 0x03, 0x03}, {0, 1, 0x03, 0x03}, {1, 1, 0x03, 0x83}, {0, 0, 0x83, 0x83}};
  BYTE page[512];
  for (const Case& c : cases) {
    AP_Instance[kPort].bInherited = c.inherited;
    AP_INIState.InheritAnt = c.inherit_ant;
    ASSERT_EQ(VC_GDP_CmdPageRead(kPort, 0, 0, 1, 2, c.mode, 1, 0, page, 1), 1);
    // Byte 9 of the block carries the mode argument.
    EXPECT_EQ(firmware_->last_block[9], c.expected)
        << int(c.inherited) << " x " << int(c.inherit_ant) << " mode " << int(c.mode);
  }
}

TEST_F(VendorCommandTable, FlashDiagnosticIsJudgedByReplyByteZero) {
  TraceCapture trace;
  BYTE reply[512];
  // A first reply byte of zero gives 2 although the exchange itself worked, while 0x07 below gives
  // 1, so passing does not require the value 1. A caller cannot tell from the 2 alone whether the
  // drive or the transport failed; the trace line makes the difference.
  firmware_->reply = {0x00};
  EXPECT_EQ(VC_GDP_CmdFlashDiagnostic(kPort, 1, 0, reply), 2);
  EXPECT_FALSE(trace.Contains("VC_GDP_CmdFlashDiagnostic fail")) << "a failing reply is not a failed exchange";
  firmware_->reply = {0x07};
  EXPECT_EQ(VC_GDP_CmdFlashDiagnostic(kPort, 1, 0, reply), 1);
  EXPECT_EQ(reply[0], 0x07);
}

TEST_F(VendorCommandTable, FailureTracesWithTheirExceptions) {
  struct Case {
    const char* name;
    std::function<int(BYTE*)> call;
    std::vector<std::string> lines;  // exactly the lines of the command's own (after the transport's)
  };
  const BYTE p = kPort;
  // An empty list means the command fails without a line of its own. The texts are matched exactly
  // as traced: GetLcdl reports under the name VC_GDP_LCDL_Test, and the GetSORTStatus line has a
  // space after VC.
  const Case cases[] = {
      {"PageRead", [&](BYTE* b) { return VC_GDP_CmdPageRead(p, 0, 0, 0, 0, 0, 0, 0, b, 1); },
       {"######### - VC_GDP_CmdPageRead fail!\n"}},
      {"WriteSPI", [&](BYTE* b) { return VC_GDP_CmdWriteSPI(p, 0, 512, b); }, {}},
      {"SetLoaderBlockMap", [&](BYTE* b) { return VC_GDP_CmdSetLoaderBlockMap(p, b, 1); }, {}},
      {"LCDL_Test", [&](BYTE* b) { return VC_GDP_LCDL_Test(p, 0, 0, 0, 0, b); }, {"######### - VC_GDP_LCDL_Test fail!\n"}},
      {"GetLcdl", [&](BYTE* b) { return VC_GDP_CmdGetLcdl(p, 0, b); }, {"######### - VC_GDP_LCDL_Test fail!\n"}},
      {"ZQ", [&](BYTE* b) { return VC_GDP_ZQ_Calibration(p, 0, b); }, {"######### - VC_GDP_ZQ_Calibration fail!\n"}},
      {"GetSORTStatus", [&](BYTE* b) { return VC_RDT_CmdGetSORTStatus(p, b, 1); },
       {"######### - VC RDT_CmdGetSORTStatus fail!\n"}},
      {"FlashDiagnostic", [&](BYTE* b) { return VC_GDP_CmdFlashDiagnostic(p, 0, 0, b); },
       {"######### - VC_GDP_CmdFlashDiagnostic fail!\n"}},
      // The reply is traced as text first, never past the end of the caller's buffer.
      {"SYS_GetFlashID", [&](BYTE* b) { return VC_SYS_GetFlashID(p, b, 1, 0, 0); },
       {"######### -" + std::string(512, 'A') + "\n", "######### - VC_SYS_GetFlashID fail!\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is meant for the next command only, so each case gets a new plan.
    simdrive::FaultPlan plan;
    plan.phase_faults.push_back({1, 0, simdrive::FaultAction::TransportError});  // the next command
    drive_->SetFaultPlan(plan);
    // The command phase fails, so the fill of 'A' is still there when SYS_GetFlashID traces the
    // buffer. With no zero byte in it, the text must end at 512 characters by the sector count.
    auto buffer = std::make_unique<BYTE[]>(512);  // exactly one sector, no terminator
    std::memset(buffer.get(), 'A', 512);
    TraceCapture trace;
    EXPECT_EQ(c.call(buffer.get()), 2);
    std::vector<std::string> own;
    for (const auto& line : trace.Lines()) {
      // rfind with position 0 tests for a prefix. The direct path's transport line starts with
      // "######### - NVMe" and is left out; a bridge's line starts with "######### - VC" and would
      // be kept, so this filter relies on the fixture's direct attachment. The second prefix
      // catches the traced buffer, which has no space after the dash.
      if (line.rfind("######### - VC", 0) == 0 || line.rfind("######### -A", 0) == 0) own.push_back(line);
    }
    EXPECT_EQ(own, c.lines);
  }
}

TEST_F(VendorCommandTable, SuccessLinesOfTheCalibrationCommands) {
  TraceCapture trace;
  BYTE buffer[512] = {};
  ASSERT_EQ(VC_GDP_LCDL_Test(kPort, 0, 0, 0, 0, buffer), 1);
  ASSERT_EQ(VC_GDP_CmdGetLcdl(kPort, 0, buffer), 1);
  ASSERT_EQ(VC_GDP_ZQ_Calibration(kPort, 0, buffer), 1);
  ASSERT_EQ(VC_LDR_CmdGetReg(kPort, 0x0600D104, buffer), 1);
  const auto lines = trace.Lines();
  // Two lines are expected because LCDL_Test and GetLcdl trace the same success text, once each.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "######### - VC_GDP_LCDL_Test success!\n"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "######### - VC_GDP_ZQ_Calibration success!\n"), 1);
  // The buffer starts out as zeros, so the values 0x1 to 0x3 show that the line prints the drive's
  // reply.
  EXPECT_TRUE(trace.Contains("######### - ucGpioValue is 0x0 0x1 0x2 0x3\n")) << trace.All();
}

}  // namespace
