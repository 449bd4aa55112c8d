/*
 * Drives VP_GDP_ExecProg and some smaller diagnostic calls against simulated diagnostic firmware
 * on a small flash. Tests plant defects, programmed pages, busy polls or faults, start a program,
 * and then read its outcome back with the vendor commands that fetch the defect list and the
 * code-block map. A program runs as a start command followed by status polls, which the tests
 * count in the drive's wire log. One test runs the wait on a second thread and ends it with a stop
 * request.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/thread_control.h"
#include "qxlib/proc/diag_programs.h"
#include "qxlib/transport/vendor_commands.h"
#include "tests/proc/proc_fixture.h"
#include "tests/support/trace_capture.h"

using namespace proc_test;
using simdrive::NandBlock;
using simdrive::Program;

namespace {

class DiagPrograms : public ProcTest {
 protected:
  void SetUp() override {
    ProcTest::SetUp();
    simdrive::NandGeometry g;
    g.channels = 2;
    g.banks = 2;
    // With two planes, block 2u + p is plane p of unit u: block 9 is plane 1 of unit 4, and block
    // 20 is plane 0 of unit 10.
    g.planes = 2;
    g.blocks = 64;
    g.pages = 8;
    g.page_size = 4096;
    Attach(Program::Diagnostic, g);
  }
  int StatusPolls() const {
    int polls = 0;
    for (const auto& block : VendorBlocks(*drive_)) polls += block[2] == 0x00;
    return polls;
  }
  std::vector<std::uint32_t> ScanList() {
    std::vector<BYTE> list(512);
    EXPECT_EQ(VC_GDP_CmdGetDefectBadTab(kPort, list.data(), 1), 1);
    std::vector<std::uint32_t> records;
    // A record holds the unit in its low 16 bits, the mask of good planes from bit 16, the bank
    // from bit 24 and the channel from bit 29. A zero word ends the list.
    for (std::size_t at = 0; at + 4 <= list.size(); at += 4) {
      const std::uint32_t r = list[at] | list[at + 1] << 8 | list[at + 2] << 16 | std::uint32_t(list[at + 3]) << 24;
      if (r == 0) break;
      records.push_back(r);
    }
    return records;
  }
};

TEST_F(DiagPrograms, DefectScanRunsUntilDoneAndListsFactoryAndGrownDefects) {
  firmware_->Flash().MarkBad({1, 0, 9});     // factory defect: unit 4, plane 1
  firmware_->MarkWeak({0, 1, 20});           // grows bad in the scan: unit 10, plane 0
  std::vector<BYTE> page(4096, 0x12);
  ASSERT_EQ(firmware_->Flash().Program({0, 0, 30}, 2, page), simdrive::NandResult::Ok);
  firmware_->SetBusyPolls(3);
  BYTE status = 0xAA;
  ASSERT_TRUE(VP_GDP_ExecProg(kPort, kProgDefectScan, 1, &status, 1));
  EXPECT_NE(status, 0xAA);
  // Three polls answer busy and the fourth ends the wait.
  EXPECT_EQ(StatusPolls(), 4);
  EXPECT_EQ(VendorBlocks(*drive_)[0], Hex("FF E5 02 01 00 00 00 00 00 00 00 00"));
  EXPECT_FALSE(firmware_->Flash().IsProgrammed({0, 0, 30}, 2)) << "the scan erases every block unit";
  const auto records = ScanList();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], 10u | 0x2u << 16 | 1u << 24);  // channel 0, bank 1, plane 1 good
  EXPECT_EQ(records[1], 4u | 0x1u << 16 | 1u << 29);   // channel 1, bank 0, plane 0 good
}

TEST_F(DiagPrograms, TheScanModeDecidesWhatTheListHolds) {
  firmware_->Flash().MarkBad({1, 0, 9});  // factory defect: unit 4, plane 1
  firmware_->MarkWeak({0, 1, 20});        // grown defect: unit 10, plane 0
  const std::uint32_t factory = 4u | 0x1u << 16 | 1u << 29;
  const std::uint32_t grown = 10u | 0x2u << 16 | 1u << 24;
  // The inherited list: plane 0 of the factory defect's unit (from an early table), unit 30 of
  // channel 0, bank 1 (from a later table), and a unit of a channel the drive does not have.
  const std::vector<std::uint32_t> inherited = {4u | 0x2u << 16 | 1u << 21 | 1u << 29,
                                                30u | 0x1u << 16 | 1u << 22 | 1u << 24, 5u | 0x1u << 16 | 7u << 29};
  std::vector<BYTE> bytes(16384, 0);
  for (std::size_t i = 0; i < inherited.size(); ++i) {
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<BYTE>(inherited[i] >> (8 * b));
  }
  // The first entry keeps just the planes that are good in both sources: factory mask 1 and
  // inherited mask 2 share none, so the mask becomes 0, while bit 21 of the inherited entry stays.
  // The entry for channel 7 drops out, as the drive has two channels.
  const std::vector<std::uint32_t> merged = {4u | 1u << 21 | 1u << 29, inherited[1]};
  // For mode 2 VP_GDP_ExecProg still returns true; the failed scan shows only as an empty list.
  const auto scan = [&](BYTE mode) {
    BYTE status = 0;
    EXPECT_TRUE(VP_GDP_ExecProg(kPort, kProgDefectScan, mode, &status, 1));
    return ScanList();
  };
  // Before the station wrote the list, no mode inherits anything.
  EXPECT_EQ(scan(4), std::vector<std::uint32_t>{factory});
  ASSERT_EQ(VC_LDR_CmdWriteRam(kPort, bytes.data(), 32, 0xBBBBBBBB), 1);
  const struct {
    BYTE mode;
    std::vector<std::uint32_t> list;
  } cases[] = {
      {8, {factory}},                  // factory marks only
      {0, {factory}},
      {1, {grown, factory}},           // the erase search also finds the grown defect
      {4, merged},                     // factory marks with the list merged in
      {0x20, merged},
      {2, {}},                         // a mode the firmware does not know: the scan fails
  };
  // The modes run in turn on one drive: mode 4 after mode 1 shows that the grown defect is not
  // carried over, and mode 2 at the end shows that a failed scan leaves no earlier list behind.
  for (const auto& c : cases) EXPECT_EQ(scan(c.mode), c.list) << int(c.mode);
  // A restarted diagnostic firmware has not been given the list, whatever RAM still holds.
  firmware_->OnProgramChanged(Program::Diagnostic);
  ASSERT_EQ(VC_EnableVendorCmd(kPort), 1);
  EXPECT_EQ(scan(4), std::vector<std::uint32_t>{factory});
}

TEST_F(DiagPrograms, PreCheckThenTheCodeBlockMap) {
  std::vector<BYTE> page(4096, 0x34);
  ASSERT_EQ(firmware_->Flash().Program({1, 1, 2}, 0, page), simdrive::NandResult::Ok);
  BYTE status = 0;
  ASSERT_TRUE(VP_GDP_ExecProg(kPort, kProgPreCheckCode, 5, &status, 1));
  // Byte 3 goes out as 07 here, not as the mode 5 passed in, whereas the defect scan sends its
  // mode there.
  EXPECT_EQ(VendorBlocks(*drive_)[0], Hex("FF E5 3A 07 00 00 00 00 00 00 00 00"));
  std::vector<BYTE> map(512);
  ASSERT_EQ(VC_GDP_CmdGetCodeBlock(kPort, map.data(), 1), 1);
  // The map has one byte per bank, four to a channel although this flash has two banks: channel 1,
  // bank 1 is byte 5, and bit 2 stands for block 2.
  EXPECT_EQ(map[1 * 4 + 1], 1u << 2);
}

TEST_F(DiagPrograms, BusyStartFailureAndUnknownPrograms) {
  BYTE status = 0;
  TraceCapture trace;
  EXPECT_FALSE(VP_GDP_ExecProg(kPort, 3, 0, &status, 1));
  EXPECT_TRUE(VendorBlocks(*drive_).empty());

  // Without waiting a busy program fails after its one poll.
  firmware_->SetBusyPolls(simdrive::Firmware::kBusyForever);
  EXPECT_FALSE(VP_GDP_ExecProg(kPort, kProgPreCheckCode, 0, &status, 0));
  EXPECT_EQ(status, 0xAA);
  EXPECT_EQ(StatusPolls(), 1);
  EXPECT_TRUE(trace.Contains("FAILED(VA_GDP_ExecProg)\r\n"));

  // A failed status read ends the polling.
  firmware_->Faults().phase_faults = {{0x00, simdrive::FirmwareFaults::Phase::Command, 3}};
  EXPECT_FALSE(VP_GDP_ExecProg(kPort, kProgDefectScan, 0, &status, 1));
  EXPECT_TRUE(trace.Contains("Function = VP_GDP_ExecProg"));
  firmware_->Faults().phase_faults = {{0x02, simdrive::FirmwareFaults::Phase::Command, 0}};
  EXPECT_FALSE(VP_GDP_ExecProg(kPort, kProgDefectScan, 0, &status, 1));
}

TEST_F(DiagPrograms, StopRequestEndsAWaitThatWouldNeverEnd) {
  firmware_->SetBusyPolls(simdrive::Firmware::kBusyForever);
  platform::StopSignal stop;
  bool result = true;
  std::thread worker([&] {
    platform::ScopedStopSignal scoped(stop);
    BYTE status = 0;
    result = VP_GDP_ExecProg(kPort, kProgDefectScan, 1, &status, 1);
  });
  while (StatusPolls() < 3) std::this_thread::yield();
  // Requested only after three polls, so the worker is already inside its wait. The join has to
  // come before result is read, because the worker writes it.
  stop.Request();
  worker.join();
  EXPECT_FALSE(result);
}

TEST_F(DiagPrograms, EfuseThermalWordAndLoopBack) {
  AP_Instance[kPort].dwEfuseThermal = 0x99;
  firmware_->SetEfuse(156, 1);
  EXPECT_EQ(VP_check_efuse_temperature(kPort), 1);
  EXPECT_EQ(AP_Instance[kPort].dwEfuseThermal, 1u);
  // Byte 3 is the index of the word: 156 is 0x9C.
  EXPECT_EQ(VendorBlocks(*drive_).back(), Hex("FF E5 4F 9C 00 00 00 00 00 00 00 00"));
  firmware_->SetEfuse(156, 0);
  TraceCapture trace;
  EXPECT_EQ(VP_check_efuse_temperature(kPort), 0);
  EXPECT_EQ(AP_Instance[kPort].dwEfuseThermal, 0u);
  EXPECT_TRUE(trace.Contains("Efuse_thermal Fail!!!\n"));
  // This differs from the stored 0, so a refused read that stored something all the same would
  // show.
  firmware_->SetEfuse(156, 0x1234);
  firmware_->Faults().phase_faults = {{0x4F, simdrive::FirmwareFaults::Phase::Command, 0}};
  EXPECT_EQ(VP_check_efuse_temperature(kPort), 0);
  EXPECT_EQ(AP_Instance[kPort].dwEfuseThermal, 0u) << "a failed read keeps the stored word";

  EXPECT_TRUE(VP_Pcie_LoopBack(kPort));
  firmware_->Faults().phase_faults = {{0x4E, simdrive::FirmwareFaults::Phase::Command, 0}};
  EXPECT_FALSE(VP_Pcie_LoopBack(kPort)) << "a loop-back the drive refused is a failure";
  EXPECT_TRUE(trace.Contains("######### - VC_GDP_CmdPcie_LoopBack fail!\n"));
}

}  // namespace
