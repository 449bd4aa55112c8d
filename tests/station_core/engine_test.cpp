/*
 * Runs the engine once on a healthy drive in slot 0 on port 5: the result status is kept by port,
 * the text, colour and percentage by slot.
 */
#include "tests/station_core/engine_fixture.h"

namespace engine_test {
namespace {

TEST_F(EngineTest, OneDrivePasses) {
  Drive& d = Attach(0, 5);
  ASSERT_EQ(MultiExecuteDevice(host_), 1);
  const PortDevInfoRecord& rec = PortDevInfo[d.port];
  EXPECT_EQ(rec.iStatus, 1);
  EXPECT_EQ(g_DeviceStatusText[0].Get(), "Pass");
  EXPECT_EQ(g_DevicePanelColor[0], kColorPass);
  EXPECT_EQ(g_DevicePercent[0], 100);
  EXPECT_EQ(AP_INIState.TotalTestCount, 1u);
  EXPECT_EQ(AP_INIState.NumberOfPass, 1u);
}

}  // namespace
}  // namespace engine_test
