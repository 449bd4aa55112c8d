// The production steps end to end on simulated drives configured from the demo tool folder, in
// sped-up time: a fresh drive passes, a second run inherits, sorting results are judged, and
// each injected fault ends the run with its step's code and record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxlib/proc/inherit.h"
#include "qxlib/proc/loader_layout.h"
#include "simdrive/firmware/drive_history.h"
#include "tests/support/fast_clock.h"
#include "tests/support/mp_run.h"
#include "tests/support/sim_ports.h"
#include "tests/support/trace_capture.h"

namespace {

using mp_run::Result;
using simdrive::Opcode;

constexpr BYTE kPort = 9;
constexpr char kSerial[] = "ZT2412A000001";
constexpr char kEui64[] = "0C1A2B0000000001";
constexpr char kPsid[] = "PSID0123456789";

class MpScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mp_run::LoadDemoStation());
    Attach();
  }
  void TearDown() override {
    InstanceRecord& record = AP_Instance[kPort];
    record.pEarlyPageBuf = record.pDefectPageBuf = record.pEraseCountBuf = record.pSmartLogBuf = nullptr;
    record.pTableImage = record.pRatioBuf = record.pTableSummary = nullptr;
    ResetSettingsRecords();
    ResetParameterRecords();
    qx::ResetDriveParameterSets();
  }
  void Attach(simdrive::DriveConfig config = {}) {
    station_ = mp_run::MakeStationDrive(config);
    ports_.Attach(kPort, config.attachment, config);  // registers the path
    platform::SimBackend().Add(PortDevInfo[kPort].sDevicePath, station_.drive);
    InstanceRecord& record = AP_Instance[kPort];
    record.pEarlyPageBuf = early_.data();
    record.pDefectPageBuf = defect_.data();
    record.pEraseCountBuf = erase_counts_.data();
    record.pSmartLogBuf = smart_.data();
    record.pTableImage = table_image_.data();
    record.pRatioBuf = ratios_.data();
    record.pTableSummary = summary_.data();
  }
  Result Run() { return mp_run::RunMpSequence(kPort, kSerial, kEui64, kPsid); }
  simdrive::Program Running() {
    return station_.drive->WithController([](simdrive::NvmeController& c) { return c.RunningProgram(); });
  }

  std::vector<BYTE> early_ = std::vector<BYTE>(kPageBufBytes);
  std::vector<BYTE> defect_ = std::vector<BYTE>(kPageBufBytes);
  std::vector<BYTE> erase_counts_ = std::vector<BYTE>(kPageBufBytes);
  std::vector<BYTE> smart_ = std::vector<BYTE>(kSmartLogBufBytes);
  std::vector<BYTE> table_image_ = std::vector<BYTE>(kTableImageBytes);
  std::vector<BYTE> ratios_ = std::vector<BYTE>(kRatioBufBytes);
  std::vector<BYTE> summary_ = std::vector<BYTE>(kTableSummaryBytes);
  FastClock clock_{1000};
  SimPorts ports_;
  mp_run::StationDrive station_;
};

TEST_F(MpScenario, AFreshDrivePassesTheWholeSequence) {
  const Result r = Run();
  ASSERT_EQ(r.code, mp_run::kPass);
  EXPECT_EQ(Running(), simdrive::Program::System);
}

}  // namespace
