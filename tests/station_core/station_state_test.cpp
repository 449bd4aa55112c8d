// The station's one busy state: who may enter what, nesting inside an AutoMP cycle, device events
// remembered while busy, the change notification, and holds taken from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "station/core/station_state.h"

namespace {

using station::Activity;
using station::Holder;
using station::StationState;

TEST(StationState, OneActivityAtATimeAndIdleAgainOnEveryRelease) {
  StationState state;
  EXPECT_TRUE(state.Idle());
  EXPECT_EQ(state.Current(), Activity::kIdle);
  {
    StationState::Hold run = state.TryEnter(Activity::kRunning);
    ASSERT_TRUE(run);
    EXPECT_EQ(state.Current(), Activity::kRunning);
    // Nothing else enters, for either holder: not a second run, not discovery, not a cycle.
    for (Activity a : {Activity::kRunning, Activity::kDiscovering, Activity::kScanning, Activity::kPolling,
                       Activity::kServiceCommand, Activity::kAutoMpCycle}) {
      EXPECT_FALSE(state.TryEnter(a, Holder::kWindow)) << station::ActivityName(a);
      EXPECT_FALSE(state.TryEnter(a, Holder::kAutoMp)) << station::ActivityName(a);
      EXPECT_FALSE(state.CanEnter(a, Holder::kAutoMp));
    }
    EXPECT_EQ(state.Current(), Activity::kRunning);
  }
  EXPECT_TRUE(state.Idle());
  EXPECT_FALSE(state.TryEnter(Activity::kIdle));

  // A hold moved keeps the one activity; releasing the moved-from hold does nothing.
  StationState::Hold first = state.TryEnter(Activity::kScanning);
  StationState::Hold second = std::move(first);
  first.Release();
  EXPECT_TRUE(state.Holds(Activity::kScanning));
  second = StationState::Hold();
  EXPECT_TRUE(state.Idle());
}

TEST(StationState, OnlyTheCycleHolderNestsEachActivityOnce) {
  StationState state;
  StationState::Hold cycle = state.TryEnter(Activity::kAutoMpCycle, Holder::kAutoMp);
  ASSERT_TRUE(cycle);
  // The window's own entry points are refused during the cycle.
  EXPECT_FALSE(state.TryEnter(Activity::kDiscovering, Holder::kWindow));
  EXPECT_FALSE(state.TryEnter(Activity::kRunning, Holder::kWindow));
  // The cycle's discovery and its run nest; a second run inside does not.
  StationState::Hold discovery = state.TryEnter(Activity::kDiscovering, Holder::kAutoMp);
  ASSERT_TRUE(discovery);
  discovery.Release();
  StationState::Hold run = state.TryEnter(Activity::kRunning, Holder::kAutoMp);
  ASSERT_TRUE(run);
  EXPECT_EQ(state.Current(), Activity::kRunning);
  EXPECT_EQ(state.Outer(), Activity::kAutoMpCycle);
  EXPECT_FALSE(state.TryEnter(Activity::kRunning, Holder::kAutoMp));
  EXPECT_FALSE(state.TryEnter(Activity::kAutoMpCycle, Holder::kAutoMp));
  // The cycle may end before its nested run (STOP during the run): the run still holds.
  cycle.Release();
  EXPECT_FALSE(state.Idle());
  EXPECT_EQ(state.Outer(), Activity::kRunning);
  EXPECT_FALSE(state.TryEnter(Activity::kDiscovering, Holder::kAutoMp));
  run.Release();
  EXPECT_TRUE(state.Idle());

  // A cycle entered by the window (not the AutoMP station) nests nothing.
  StationState::Hold odd = state.TryEnter(Activity::kAutoMpCycle, Holder::kWindow);
  EXPECT_FALSE(state.TryEnter(Activity::kRunning, Holder::kAutoMp));
}

TEST(StationState, DeviceEventsWhileBusyAreRememberedOnce) {
  StationState state;
  EXPECT_FALSE(state.TakeRememberedEvents());
  state.RememberDeviceEvent(200);
  state.RememberDeviceEvent(3000);
  state.RememberDeviceEvent(200);
  EXPECT_TRUE(state.EventsRemembered());
  EXPECT_EQ(state.TakeRememberedEvents(), 3000u);
  EXPECT_FALSE(state.EventsRemembered());
  EXPECT_FALSE(state.TakeRememberedEvents());
  state.RememberDeviceEvent(200);
  EXPECT_EQ(state.TakeRememberedEvents(), 200u);
}

TEST(StationState, ListenerSeesEveryChangeWithoutTheLock) {
  StationState state;
  std::vector<Activity> seen;
  // The listener may ask the state (the window enables its controls from it).
  state.SetChangeListener([&] { seen.push_back(state.Current()); });
  {
    StationState::Hold cycle = state.TryEnter(Activity::kAutoMpCycle, Holder::kAutoMp);
    StationState::Hold run = state.TryEnter(Activity::kRunning, Holder::kAutoMp);
    EXPECT_FALSE(state.TryEnter(Activity::kRunning, Holder::kWindow));  // refused: no change
  }
  EXPECT_EQ(seen, (std::vector<Activity>{Activity::kAutoMpCycle, Activity::kRunning, Activity::kAutoMpCycle,
                                         Activity::kIdle}));
  state.SetChangeListener(nullptr);
  StationState::Hold run = state.TryEnter(Activity::kRunning);
  EXPECT_EQ(seen.size(), 4u);
}

TEST(StationState, ThreadsRaceForTheStationAndOneWinsAtATime) {
  StationState state;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> entered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        StationState::Hold hold = state.TryEnter(t % 2 == 0 ? Activity::kRunning : Activity::kDiscovering,
                                                 t % 2 == 0 ? Holder::kWindow : Holder::kAutoMp);
        if (!hold) continue;
        ++entered;
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(entered.load(), 0);
  EXPECT_TRUE(state.Idle());
}

}  // namespace
