/*
 * Drives the simulated controller firmware directly with the vendor requests that the host library
 * builds. A request goes through Exchange as a command sector and, if it carries data, a data
 * phase that the firmware matches against the pending command. When a command starts another
 * program, the firmware calls back into Drive, which holds the running program and tells the
 * firmware about the change. An accepted request is not yet a successful operation: flash work
 * reports its outcome through a later status request, so those tests check both the return code
 * and Status.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxlib/transport/vendor_requests.h"
#include "simdrive/firmware/firmware.h"

using simdrive::ControllerServices;
using simdrive::Firmware;
using simdrive::FirmwareFaults;
using simdrive::NandBlock;
using simdrive::NandGeometry;
using simdrive::NandResult;
using simdrive::Program;
namespace vc = qx::vc;

namespace {

constexpr std::uint16_t kOk = simdrive::kNvmeSuccess;

// Stands in for the controller front end: runs one program and restarts on a switch.
class Drive : public ControllerServices {
 public:
  explicit Drive(Program start = Program::Loader, NandGeometry geometry = {}) : program_(start), fw(*this, geometry) {}

  Program RunningProgram() const override { return program_; }
  void SwitchProgram(Program next) override {
    // Store the new program before notifying the firmware, so that a RunningProgram call made from
    // OnProgramChanged already gets the new one.
    program_ = next;
    ++switches;
    fw.OnProgramChanged(next);
  }

  // Command phase; the block goes out as one zero-padded sector.
  std::uint16_t Command(const VendorCmdBlock& block) {
    std::vector<std::uint8_t> sector(512, 0);
    std::memcpy(sector.data(), block.data(), block.length);
    // Opcode 0xFF marks the command phase. The data phase that follows goes out under the
    // command's own opcode.
    return fw.VendorWrite(0xFF, sector);
  }
  // One whole exchange as the host sends it; the first failing phase ends it.
  std::uint16_t Exchange(const qx::VendorRequest& request, std::vector<std::uint8_t>& data) {
    const std::uint16_t status = Command(request.block);
    if (status != kOk || request.data == qx::VendorData::None) return status;
    // The request sets the transfer length, not the caller's vector: a longer buffer is cut and a
    // shorter one is filled up with zeros. If the command phase fails, the vector stays as it was.
    data.resize(static_cast<std::size_t>(request.sectors) * 512);
    if (request.data == qx::VendorData::In) return fw.VendorRead(request.block.opcode(), data);
    return fw.VendorWrite(request.block.opcode(), data);
  }
  // For requests without a data phase, or where the reply does not matter. An outgoing data phase
  // sent this way would carry only zeros.
  std::uint16_t Exchange(const qx::VendorRequest& request) {
    std::vector<std::uint8_t> data;
    return Exchange(request, data);
  }
  // Code is loaded at 0x20000, but this reads from address 0, where the signature appears at
  // offset 448 once a program has been started. Before that the result is five null bytes, not an
  // empty string. It works in each program because all of them answer the RAM read.
  std::string RamSignature() {
    std::vector<std::uint8_t> ram(4096);
    EXPECT_EQ(Exchange(vc::LDR_CmdReadRam(0, 8), ram), kOk);
    return std::string(reinterpret_cast<const char*>(ram.data()) + 448, 5);
  }
  // The diagnostic firmware's status reply: byte 0 and byte 1.
  std::pair<int, int> Status() {
    // Byte 0 is 0xAA while an operation is busy and 0x00 when it is done; byte 1 is then 1 for
    // success and 2 for failure. Each call counts as one poll, so an extra call changes what a
    // busy test sees next.
    std::vector<std::uint8_t> reply;
    EXPECT_EQ(Exchange(vc::GDP_CmdGetReturn(), reply), kOk);
    return {reply[0], reply[1]};
  }

  // Counts program changes, so that a test can tell a refused jump from one that lands in the
  // program already running.
  int switches = 0;

 private:
  // Must stay declared before fw. Members are built in declaration order, and the Firmware
  // constructor receives this object and could ask it for the running program.
  Program program_;

 public:
  Firmware fw;
};

// The signature is five bytes at offset 448 without a terminating null, so size must be at least
// 453. The default of 1024 bytes matches the two sectors of the RAM writes in these tests.
std::vector<std::uint8_t> CodeImage(const char* signature, std::size_t size = 1024) {
  std::vector<std::uint8_t> code(size, 0x11);
  std::memcpy(code.data() + 448, signature, 5);
  return code;
}

// Needs a drive that is running the loader. Code and signature data have to arrive before the
// jump. A failed ASSERT returns only from this helper, so the calling test continues.
void LoadDiagnostic(Drive& drive) {
  std::vector<std::uint8_t> code = CodeImage("QXGDP");
  std::vector<std::uint8_t> rsa(512, 0x33);
  ASSERT_EQ(drive.Exchange(vc::LDR_CmdWriteRam(0x20000, 2), code), kOk);
  ASSERT_EQ(drive.Exchange(vc::LDR_CmdWriteRamRsa(10, 16, 1), rsa), kOk);
  ASSERT_EQ(drive.Exchange(vc::LDR_CmdJumpToPRAM(1)), kOk);
  ASSERT_EQ(drive.RunningProgram(), Program::Diagnostic);
}

// The jump needs both the diagnostic signature in the code and a preceding signature data
// transfer. Each of the two failing cases leaves out one of them, and the loader then keeps
// running.
TEST(FirmwarePrograms, LoaderStartsDiagnosticOnlyWithSignedGdpCode) {
  struct Case {
    const char* signature;
    bool send_signature_data;
    bool starts;
  } const cases[] = {{"QXGDP", true, true}, {"QXGDP", false, false}, {"QXSSD", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signature) + (c.send_signature_data ? " signed" : " unsigned"));
    Drive drive;
    std::vector<std::uint8_t> code = CodeImage(c.signature);
    std::vector<std::uint8_t> rsa(512);
    ASSERT_EQ(drive.Exchange(vc::LDR_CmdWriteRam(0x20000, 2), code), kOk);
    if (c.send_signature_data) {
      ASSERT_EQ(drive.Exchange(vc::LDR_CmdWriteRamRsa(10, 16, 1), rsa), kOk);
    }
    EXPECT_EQ(drive.Exchange(vc::LDR_CmdJumpToPRAM(1)) == kOk, c.starts);
    EXPECT_EQ(drive.RunningProgram(), c.starts ? Program::Diagnostic : Program::Loader);
    // The five nulls are built explicitly, because an empty literal would not equal the five-byte
    // string that RamSignature returns.
    EXPECT_EQ(drive.RamSignature(), c.starts ? "QXGDP" : std::string(5, '\0'));
  }
}

// Event 0 boots what the code page in the loader block names, system or sorting firmware, and
// falls back to the loader for other code or none. Event 1 stays in the loader even when bootable
// code is present.
TEST(FirmwarePrograms, JumpToRomReturnsToLoaderOrBootsTheLoaderBlocks) {
  struct Case {
    const char* code_page;  // signature of the code page in loader block 1, or null
    std::uint8_t event;
    Program expected;
    const char* ram;
  } const cases[] = {{"QXSSD", 0, Program::System, "QXSSD"},
                     {"QXRDT", 0, Program::Sorting, "QXRDT"},
                     {"QXGDP", 0, Program::Loader, ""},
                     {nullptr, 0, Program::Loader, ""},
                     {"QXSSD", 1, Program::Loader, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code_page ? c.code_page : "none") + " event " + std::to_string(c.event));
    Drive drive;
    LoadDiagnostic(drive);
    if (c.code_page) {
      // Channel 0, bank 0, block 1.
      const NandBlock loader_block{0, 0, 1};
      ASSERT_EQ(drive.fw.Flash().Program(loader_block, drive.fw.BootCodePage(), CodeImage(c.code_page)),
                NandResult::Ok);
    }
    // The jump is accepted even when nothing bootable is found. Only the running program and the
    // RAM signature show where it ended.
    EXPECT_EQ(drive.Exchange(vc::LDR_CmdJumpToROM(c.event)), kOk);
    EXPECT_EQ(drive.RunningProgram(), c.expected);
    // Padding turns the empty expectation into five nulls, which also proves that the diagnostic
    // code loaded earlier is gone from the start of RAM.
    std::string expected_ram(c.ram);
    expected_ram.resize(5, '\0');
    EXPECT_EQ(drive.RamSignature(), expected_ram);
  }
  // A fresh drive already runs the loader, so the switch count is what shows that the refused
  // event started nothing.
  Drive drive;
  EXPECT_NE(drive.Exchange(vc::LDR_CmdJumpToROM(2)), kOk);
  EXPECT_EQ(drive.switches, 0);
}

TEST(FirmwarePrograms, EachProgramAnswersItsOwnFamilyAndTheLoaderCommands) {
  const qx::VendorRequest get_return = vc::GDP_CmdGetReturn();
  const qx::VendorRequest page_read = vc::GDP_CmdPageRead(0, 0, 5, 0, 0, 1, 0, 32, false);
  const qx::VendorRequest bad_units = vc::SYS_GetBadUnit(0, 0, 64);
  const qx::VendorRequest sort_status = vc::RDT_CmdGetSORTStatus(false, 1);
  const qx::VendorRequest read_ram = vc::LDR_CmdReadRam(0, 8);
  const qx::VendorRequest get_reg = vc::LDR_CmdGetReg(0x0600D104);
  const qx::VendorRequest sys_flash_id = vc::SYS_GetFlashID(0, 0, 1);
  struct Case {
    Program program;
    const qx::VendorRequest* request;
    bool answered;
  } const cases[] = {
      {Program::Loader, &read_ram, true},     {Program::Diagnostic, &read_ram, true},
      {Program::Sorting, &read_ram, true},    {Program::System, &read_ram, true},
      {Program::System, &get_reg, true},      {Program::Loader, &get_return, false},
      {Program::Diagnostic, &get_return, true}, {Program::Sorting, &get_return, true},
      {Program::Diagnostic, &page_read, true}, {Program::System, &page_read, false},
      {Program::Loader, &page_read, false},   {Program::System, &bad_units, true},
      {Program::Diagnostic, &sort_status, false}, {Program::Sorting, &sort_status, true},
      {Program::System, &sys_flash_id, true}, {Program::Diagnostic, &sys_flash_id, false},
  };
  // A new drive for each case keeps a pending command or a program change from leaking into the
  // next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request->name) + " in program " + std::to_string(int(c.program)));
    Drive drive(c.program);
    std::vector<std::uint8_t> data;
    EXPECT_EQ(drive.Exchange(*c.request, data) == kOk, c.answered);
  }
  // Opcode 0x00 is the status reply of the diagnostic firmware and the bad-unit list of the
  // system firmware: the same sector decodes by the running program.
  Drive system(Program::System);
  system.fw.Flash().MarkBad({1, 0, 6});  // a drive without tables lists no bad block of its NAND
  // The fields are unit, type and mask. The list must hold this one entry only, although a block
  // of the NAND was marked bad as well.
  system.fw.AddBadUnit(0, {3, 7, 1u << 1});
  std::vector<std::uint8_t> list;
  ASSERT_EQ(system.Exchange(bad_units, list), kOk);
  EXPECT_EQ(list[0], 1);                   // one entry
  EXPECT_EQ(list[4] | list[5] << 8, 3);    // block unit 3
  EXPECT_EQ(list[6], 7);                   // its type
  EXPECT_EQ(list[8], 1u << 1);             // channel 1 of bank 0
  Drive sorting(Program::Sorting);
  std::vector<std::uint8_t> page;
  ASSERT_EQ(sorting.Exchange(sort_status, page), kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(page.data()), 4), "SORT");
}

TEST(FirmwarePrograms, DataPhaseMustMatchItsCommandPhase) {
  Drive drive(Program::Diagnostic);
  std::vector<std::uint8_t> one(512), two(1024);
  // No command pending.
  EXPECT_NE(drive.fw.VendorRead(0x00, one), kOk);
  // Wrong sub-code, wrong direction, a length the command does not allow.
  ASSERT_EQ(drive.Command(vc::GDP_CmdGetReturn().block), kOk);
  EXPECT_NE(drive.fw.VendorRead(0x31, one), kOk);
  EXPECT_NE(drive.fw.VendorRead(0x00, one), kOk) << "a refused data phase drops the command";
  // The command is sent again before each wrong data phase. Without that, the phase would be
  // refused for having no pending command, and the check would prove nothing about direction or
  // length.
  ASSERT_EQ(drive.Command(vc::GDP_CmdGetReturn().block), kOk);
  EXPECT_NE(drive.fw.VendorWrite(0x00, one), kOk);
  ASSERT_EQ(drive.Command(vc::GDP_CmdGetReturn().block), kOk);
  EXPECT_NE(drive.fw.VendorRead(0x00, two), kOk);
  // Exchange returns the first failing status, so this check holds whether the command or the data
  // phase refuses the 129 sectors.
  std::vector<std::uint8_t> too_long(129 * 512);
  EXPECT_NE(drive.Exchange(vc::LDR_CmdWriteRam(0, 129), too_long), kOk);
  // A command phase is exactly one sector starting FF E5.
  std::vector<std::uint8_t> bad_sector(512, 0);
  EXPECT_NE(drive.fw.VendorWrite(0xFF, bad_sector), kOk);
  // A data phase for a command that has none.
  ASSERT_EQ(drive.Command(vc::GDP_CmdSwitchToLegacy().block), kOk);
  EXPECT_NE(drive.fw.VendorWrite(0x49, one), kOk);
  // An SPI write stores its data phase as sent, whatever its length field says.
  std::vector<std::uint8_t> spi(8 * 512, 0x5C);
  // The length field says 1 while the transfer is 8 sectors, and all 4096 bytes must be stored.
  EXPECT_EQ(drive.Exchange(vc::GDP_CmdWriteSPI(0x10000, 1, 8), spi), kOk);
  std::vector<std::uint8_t> stored(8 * 512);
  drive.fw.Spi().Read(0x10000, stored);
  EXPECT_EQ(stored, spi);
}

// The command sector holds the block and zeros: bytes 12-15 of a 12-byte block and the padding
// after a block are out of protocol, and nothing runs.
TEST(FirmwarePrograms, ACommandSectorIsItsBlockFollowedByZeros) {
  struct Case {
    const char* name;
    Program program;
    VendorCmdBlock block;
    // Zero can mean none because byte 0 belongs to the block itself. The other values point just
    // past a 12-byte or 16-byte block, or further into the padding.
    std::size_t spoiled;  // byte set to 1, or 0 for none
    bool accepted;
  };
  const Case cases[] = {
      {"12-byte block", Program::Diagnostic, vc::GDP_CmdSwitchToLegacy().block, 0, true},
      {"byte 12 after a 12-byte block", Program::Diagnostic, vc::GDP_CmdSwitchToLegacy().block, 12, false},
      {"byte 15 after a 12-byte block", Program::Loader, vc::LDR_CmdJumpToROM(1).block, 15, false},
      {"padding after the block", Program::Diagnostic, vc::GDP_CmdSwitchToLegacy().block, 300, false},
      {"RAM write is a 12-byte block", Program::Loader, vc::LDR_CmdWriteRam(0x1000, 1).block, 13, false},
      {"signature data is a 16-byte block", Program::Loader, vc::LDR_CmdWriteRamRsa(10, 16, 1).block, 0, true},
      {"byte 16 after a 16-byte block", Program::Loader, vc::LDR_CmdWriteRamRsa(10, 16, 1).block, 16, false},
      {"system firmware blocks are 16 bytes", Program::System, vc::SYS_GetBadUnit(0, 1, 64).block, 0, true},
      {"byte 20 after a system block", Program::System, vc::SYS_GetBadUnit(0, 1, 64).block, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive drive(c.program);
    std::vector<std::uint8_t> sector(512, 0);
    std::memcpy(sector.data(), c.block.data(), c.block.length);
    if (c.spoiled != 0) sector[c.spoiled] = 1;
    EXPECT_EQ(drive.fw.VendorWrite(0xFF, sector) == kOk, c.accepted);
    // The only jump in the table is the spoiled one, so zero switches is right for the accepted
    // cases too.
    EXPECT_EQ(drive.switches, 0) << "a refused jump does not jump";
  }
}

TEST(FirmwareStatus, LongOperationsStayBusyForTheSetPollsThenReportTheResult) {
  Drive drive(Program::Diagnostic);
  // Set before the command starts: the next three polls answer busy and the fourth gives the
  // result.
  drive.fw.SetBusyPolls(3);
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdScanDefectBad(1)), kOk);
  for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(drive.Status().first, 0xAA) << poll;
  EXPECT_EQ(drive.Status(), std::make_pair(0x00, 1));

  drive.fw.SetBusyPolls(Firmware::kBusyForever);
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdDramTest(1, 1024)), kOk);
  for (int poll = 0; poll < 100; ++poll) ASSERT_EQ(drive.Status().first, 0xAA);

  // With no busy polls the first status already holds the result, so the fault shows at once as
  // done with code 2.
  Drive failing(Program::Diagnostic);
  failing.fw.SetBusyPolls(0);
  failing.fw.Faults().status_fails = true;
  ASSERT_EQ(failing.Exchange(vc::GDP_CmdScanResultBlk(10, 0)), kOk);
  EXPECT_EQ(failing.Status(), std::make_pair(0x00, 2));
  std::vector<std::uint8_t> reply;
  // This command returns its verdict in its own data phase and not through the status reply.
  ASSERT_EQ(failing.Exchange(vc::GDP_CmdFlashDiagnostic(0, 0), reply), kOk);
  EXPECT_EQ(reply[0], 0) << "a failing diagnostic answers 0 in byte 0";
  // Clearing the faults first leaves busy_forever as the only one set. It wins over the zero busy
  // polls chosen above.
  failing.fw.Faults() = {};
  failing.fw.Faults().busy_forever = true;
  EXPECT_EQ(failing.Status().first, 0xAA);
}

TEST(FirmwareNand, PagesProgramOnceEraseAndFailOnBadBlocks) {
  // Two logical units put a second die behind the high nibble of the bank number, and a 4096-byte
  // page is exactly the 8 sectors that each transfer below moves.
  NandGeometry geometry;
  geometry.luns = 2;
  geometry.page_size = 4096;
  Drive drive(Program::Diagnostic, geometry);
  std::vector<std::uint8_t> data(8 * 512, 0x42), back;
  // Write, read back, and the status says so.
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdPageWrite(1, 0x11, 7, 3, 0, 1, 0, 0, 8), data), kOk);
  // The return code of a flash command only says that it was accepted. Whether the flash did the
  // work is in the second status byte, so both are checked throughout this test.
  EXPECT_EQ(drive.Status().second, 1);
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdPageRead(1, 0x11, 7, 3, 0, 1, 0, 8, false), back), kOk);
  EXPECT_EQ(back, data);
  // The logical unit in the high nibble is another die: its page is still erased.
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdPageRead(1, 0x01, 7, 3, 0, 1, 0, 8, false), back), kOk);
  // The buffer still held the written data from the read before, so the 0xFF bytes must come from
  // this read.
  EXPECT_EQ(back, std::vector<std::uint8_t>(8 * 512, 0xFF));
  // A page is programmed once.
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdPageWrite(1, 0x11, 7, 3, 0, 1, 0, 0, 8), data), kOk);
  EXPECT_EQ(drive.Status().second, 2);
  // Erase clears the block.
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdBlockErase(1, 0x11, 7, 0, 1)), kOk);
  EXPECT_EQ(drive.Status().second, 1);
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdPageRead(1, 0x11, 7, 3, 0, 1, 0, 8, false), back), kOk);
  EXPECT_EQ(back, std::vector<std::uint8_t>(8 * 512, 0xFF));
  // Outside the geometry fails.
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdPageRead(4, 0, 0, 0, 0, 1, 0, 8, false), back), kOk);
  // Channel 4 does not exist in this geometry. The request is still accepted, and only the status
  // reports the failure.
  EXPECT_EQ(drive.Status().second, 2);
  // Bad blocks fail program and erase and show in the defect list.
  drive.fw.Flash().MarkBad({2, 0x01, 9});
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdPageWrite(2, 0x01, 9, 0, 0, 1, 0, 0, 8), data), kOk);
  EXPECT_EQ(drive.Status().second, 2);
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdBlockErase(255, 255, 9, 0, 1)), kOk);
  EXPECT_EQ(drive.Status().second, 2);
  std::vector<std::uint8_t> list;
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdGetDefectBadTab(32), list), kOk);
  EXPECT_EQ(list[0] | list[1] | list[2] | list[3], 0) << "no scan, no list";
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdScanDefectBad(8)), kOk);
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdGetDefectBadTab(32), list), kOk);
  // Records are little-endian. The top byte is cast first because shifting it as an int could
  // reach the sign bit.
  const std::uint32_t record = list[0] | list[1] << 8 | list[2] << 16 | std::uint32_t(list[3]) << 24;
  // Block 9 with two planes is plane 1 of unit 4, since 9 / 2 = 4 with remainder 1. The bits from
  // 16 up mark good planes, here plane 0 only; bank 1 sits at bit 24 and channel 2 at bit 29,
  // which gives 0x41010004.
  EXPECT_EQ(record, 4u | 0x1u << 16 | 1u << 24 | 2u << 29) << std::hex << record;  // unit 4, plane 0 good
  EXPECT_EQ(list[4] | list[5] | list[6] | list[7], 0) << "zero record ends the list";
  // An interleaved write reaches every die.
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdPageWriteInterleave(0, 0, 20, 1, 0, 1, 0, 8), data), kOk);
  EXPECT_EQ(drive.Status().second, 1);
  // The dies listed here include those of the second logical unit, so the one write must have
  // programmed page 1 of block 20 on each of them.
  for (const NandBlock& die : drive.fw.Flash().Dies()) {
    EXPECT_TRUE(drive.fw.Flash().IsProgrammed({die.channel, die.bank, 20}, 1));
  }
}

TEST(FirmwareFaultPlan, ChosenOpcodeFailsInItsCommandOrDataPhaseOnItsNthUse) {
  Drive drive(Program::Diagnostic);
  // An entry holds the opcode, the phase and the use that fails. The 2 lets the first and third
  // RAM reads pass and fails the second; the entry with 0 already fails on the first use.
  drive.fw.Faults().phase_faults = {{0x86, FirmwareFaults::Phase::Command, 2},
                                    {0x00, FirmwareFaults::Phase::Data, 0}};
  std::vector<std::uint8_t> ram;
  EXPECT_EQ(drive.Exchange(vc::LDR_CmdReadRam(0, 1), ram), kOk);
  EXPECT_NE(drive.Exchange(vc::LDR_CmdReadRam(0, 1), ram), kOk);
  EXPECT_EQ(drive.Exchange(vc::LDR_CmdReadRam(0, 1), ram), kOk);
  // The two phases are sent separately to show that the command phase passes and the data phase
  // alone fails. Exchange would return the same error for either.
  ASSERT_EQ(drive.Command(vc::GDP_CmdGetReturn().block), kOk);
  std::vector<std::uint8_t> reply(512);
  EXPECT_NE(drive.fw.VendorRead(0x00, reply), kOk);
}

TEST(FirmwareRegisters, RegisterReadAndEfuseAnswerTheirSetValues) {
  Drive drive(Program::Diagnostic);
  drive.fw.SetRegister(0x0600D104, 0x04030201);
  drive.fw.SetRegister(0x0600D108, 0x08070605);
  drive.fw.SetEfuse(156, 0x1234);
  std::vector<std::uint8_t> reply;
  ASSERT_EQ(drive.Exchange(vc::LDR_CmdGetReg(0x0600D104), reply), kOk);
  // One read returns consecutive registers, each with its low byte first: 0x04030201 comes out as
  // 1, 2, 3, 4, followed by the register four addresses higher.
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 8),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(drive.Exchange(vc::GDP_CmdReadEfuse(156, 1), reply), kOk);
  EXPECT_EQ(reply[0] | reply[1] << 8, 0x1234);
}

TEST(ControllerRam, SparseAndWrapsAtTheTopOfTheAddressSpace) {
  simdrive::ControllerRam ram;
  const std::vector<std::uint8_t> data{1, 2, 3, 4, 5, 6};
  // Three bytes fit at 0xFFFFFFFD to 0xFFFFFFFF, and the other three continue at address 0. The
  // low read below therefore finds 4, 5, 6.
  ram.Write(0xFFFFFFFD, data);
  std::vector<std::uint8_t> back(6);
  ram.Read(0xFFFFFFFD, back);
  EXPECT_EQ(back, data);
  std::vector<std::uint8_t> low(3);
  ram.Read(0, low);
  EXPECT_EQ(low, (std::vector<std::uint8_t>{4, 5, 6}));
  // One chunk at the top and one at the bottom of the address space: only these exist, however far
  // apart they are.
  EXPECT_EQ(ram.ChunkCount(), 2u);
  // Memory that was never written reads as zeros. The buffer still holds 1 to 6 from before, so
  // the read has to overwrite it.
  ram.Read(0x81F000, back);
  EXPECT_EQ(back, std::vector<std::uint8_t>(6, 0));
}

}  // namespace
