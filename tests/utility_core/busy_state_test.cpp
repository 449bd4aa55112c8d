// Ellisk's busy state, the end message of a Save run and the entry point's guard.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "utility/core/busy_state.h"
#include "utility/core/guarded_run.h"
#include "utility/core/refresh.h"

namespace {

using ellisk::Activity;

// Needs no drive. The busy state lets one activity in at a time and parks the newest selection
// until that holder leaves. The closing text is built from a list of save outcomes, grouped by how
// each drive ended. The guard runs a callable, passes its return value through, and turns an
// escaping exception into one call of the display function and result 0.
TEST(ElliskBusy, OneActivityAtATimeAndTheLatestSelectionWaits) {
  ellisk::BusyState busy;
  EXPECT_FALSE(busy.Enter(Activity::kIdle));
  ASSERT_TRUE(busy.Enter(Activity::kRefreshing));
  for (Activity other : {Activity::kScanning, Activity::kSaving, Activity::kListing, Activity::kRefreshing}) {
    EXPECT_FALSE(busy.Enter(other)) << ellisk::ActivityName(other);
  }
  // The second selection replaces the first. Taking returns nothing while the refresh holds the
  // state; once idle it hands out 3 and empties the slot.
  busy.RememberSelection(2);
  busy.RememberSelection(3);
  EXPECT_EQ(busy.TakeSelection(), std::nullopt) << "not while busy";
  busy.Leave(Activity::kSaving);  // not the holder
  EXPECT_EQ(busy.Current(), Activity::kRefreshing);
  busy.Leave(Activity::kRefreshing);
  EXPECT_TRUE(busy.Idle());
  EXPECT_EQ(busy.TakeSelection(), 3);
  EXPECT_EQ(busy.TakeSelection(), std::nullopt) << "once";
  EXPECT_TRUE(busy.Enter(Activity::kSaving));
}

TEST(ElliskSaveEnd, SaysWhereEachDriveWentAndWhichCouldNotBeRead) {
  std::vector<ellisk::SaveOutcome> outcomes(3);
  outcomes[0] = {1, "SN1", "/save/1_SN1(0)", "", {}, false};
  outcomes[1] = {2, "SN2", "/save/2_SN2(0)", "FAIL!!! The SSD doesn't run on system mode now.", {}, false};
  outcomes[2] = {3, "SN3", "/save/3_SN3(0)", "", {"FAIL!!! VC_SYS_GetUartLog Fail!."}, false};
  // A non-empty error text decides the group: drive 2 has a folder but lands under "Not read".
  // Drive 3 has only an entry in its failure list, so it stays under "Saved" with that entry
  // indented.
  EXPECT_EQ(ellisk::SaveEndText(outcomes),
            "Save is finished.\n\nSaved:\n1 SN1: /save/1_SN1(0)\n3 SN3: /save/3_SN3(0)\n"
            "    FAIL!!! VC_SYS_GetUartLog Fail!.\n\n"
            "Not read:\n2 SN2: FAIL!!! The SSD doesn't run on system mode now. (said in /save/2_SN2(0))");
  // A drive saved without a UART log says so under its folder.
  outcomes[0].no_uart_log = true;
  EXPECT_EQ(ellisk::SaveEndText({outcomes[0]}),
            "Save is finished.\n\nSaved:\n1 SN1: /save/1_SN1(0)\n    No UART log: the drive's log was empty.");
  outcomes.resize(1);
  // The folder path and the UART flag are still set from the steps above, yet only number and
  // serial appear, so a failed write outranks both.
  outcomes[0].write_failed = true;
  EXPECT_EQ(ellisk::SaveEndText(outcomes),
            "Save is finished.\n\nThe report folder or files of these drives could not be written:\n1 SN1");
}

TEST(ElliskEntry, AnEscapingExceptionIsShownAndTheProgramEndsWithZero) {
  std::vector<std::string> shown;
  const auto show = [&](const std::string& text) { shown.push_back(text); };
  EXPECT_EQ(ellisk::RunGuarded([] { return 7; }, show), 7);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(ellisk::RunGuarded([]() -> int { throw std::runtime_error("out of memory for the pool"); }, show), 0);
  // An int carries no message, so the display still gets called, with an empty text.
  EXPECT_EQ(ellisk::RunGuarded([]() -> int { throw 42; }, show), 0);
  EXPECT_EQ(shown, (std::vector<std::string>{"out of memory for the pool", ""}));
  // A display that fails itself still ends cleanly.
  EXPECT_EQ(ellisk::RunGuarded([]() -> int { throw 1; }, [](const std::string&) { throw 2; }), 0);
}

}  // namespace
