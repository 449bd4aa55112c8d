/*
 * Tests the small base helpers: trace output, dump files, string and bit functions, and the
 * interruptible delay. The file tests work inside a temporary tool folder whose guard also resets
 * the global settings, so a switch set by one test does not reach the next. The delay tests
 * compare two clocks, the platform clock that can be sped up and the real steady clock, to show
 * that a wait lasts its nominal time without taking that long. Hooks and tick offsets are global
 * too, so the tests put them back themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/thread_control.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"
#include "tests/support/fast_clock.h"
#include "tests/support/trace_capture.h"

namespace fs = std::filesystem;

namespace {

// Gives a test its own tool folder and default settings for as long as the object lives. The
// process id keeps parallel test runs apart, and the counter keeps folders within one process
// apart.
class TempToolFolder {
 public:
  TempToolFolder() {
    root_ = fs::temp_directory_path() / ("qx_trace_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(root_ / "raw");
    fs::create_directories(root_ / "DAT");
    ResetSettingsRecords();
    // Set after the reset, so the reset cannot undo it. The closing slash is needed where file
    // names are appended straight to the path.
    AP_OtSet.sToolPath = root_.string() + "/";
  }
  ~TempToolFolder() {
    // The settings go back first, so that they do not point at a folder that is being deleted.
    ResetSettingsRecords();
    fs::remove_all(root_);
  }
  fs::path Path(const std::string& relative) const { return root_ / relative; }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// A missing file reads as an empty string, so a comparison with non-empty content also proves that
// the file exists.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DebugPrint, CutsAt1023Characters) {
  TraceCapture trace;
  const std::string long_text(2000, 'x');
  DebugPrint("%s", long_text.c_str());
  ASSERT_EQ(trace.Lines().size(), 1u);
  EXPECT_EQ(trace.Lines()[0], std::string(1023, 'x'));
}

TEST(DebugPrintToLog, WritesTheFormattedLineOnlyWithPftSwitch) {
  TempToolFolder folder;
  TraceCapture trace;
  const fs::path log_path = folder.Path("pft.log");
  std::FILE* log = std::fopen(log_path.c_str(), "wb");
  ASSERT_NE(log, nullptr);
  // The switch is still off after the reset: this line reaches the trace but not the log file. The
  // next one, with the switch on, reaches both.
  DebugPrintToLog(log, "off %d%%\n", 1);
  AP_OtSet.DumpPftFile = 1;
  DebugPrintToLog(log, "ratio %d%%\n", 50);
  // Closing flushes the buffered text, which has to happen before the file is read back.
  std::fclose(log);
  EXPECT_EQ(ReadAll(log_path), "ratio 50%\n");
  EXPECT_EQ(trace.All(), "off 1%\nratio 50%\n");
}

TEST(DumpWriters, FollowTheirSwitches) {
  TempToolFolder folder;
  const char data[] = {1, 2, 3};
  DumpToRawFolder("a.raw", data, 3);
  DumpDebugToFile(folder.Path("b.raw").string(), data, 3);
  DumpRdtRawToFile(folder.Path("c.raw").string(), data, 3);
  DumpToDatFolder("tmc_para.bin", data, 3);
  EXPECT_FALSE(fs::exists(folder.Path("raw/a.raw")));
  EXPECT_FALSE(fs::exists(folder.Path("b.raw")));
  EXPECT_FALSE(fs::exists(folder.Path("c.raw")));
  EXPECT_EQ(ReadAll(folder.Path("DAT/tmc_para.bin")), std::string(data, 3));

  AP_OtSet.DumpDebugFile = 1;
  AP_RDT_Param.DumpRAWFile = 1;
  DumpToRawFolder("a.raw", data, 3);
  // The lengths 3, 2 and 1 over the same array show that the length argument decides how much is
  // written. The array has no terminating zero.
  DumpDebugToFile(folder.Path("b.raw").string(), data, 2);
  DumpRdtRawToFile(folder.Path("c.raw").string(), data, 1);
  EXPECT_EQ(ReadAll(folder.Path("raw/a.raw")), std::string(data, 3));
  EXPECT_EQ(ReadAll(folder.Path("b.raw")), std::string(data, 2));
  EXPECT_EQ(ReadAll(folder.Path("c.raw")), std::string(data, 1));
}

TEST(DumpWriters, LongPathsWorkAndMissingFoldersAreSwallowed) {
  TempToolFolder folder;
  AP_OtSet.DumpDebugFile = 1;
  const std::string long_name(200, 'n');
  // The folders and the name add 442 characters to the root, well past the classic 260-character
  // Windows limit, while each single name stays under the 255 that Linux file systems allow.
  const fs::path deep = folder.Path(std::string(120, 'd')) / std::string(120, 'e');
  fs::create_directories(deep);
  DumpDebugToFile((deep / long_name).string(), "x", 1);
  EXPECT_EQ(ReadAll(deep / long_name), "x");
  DumpDebugToFile(folder.Path("no/such/folder/file.raw").string(), "x", 1);  // no crash, no file
  EXPECT_FALSE(fs::exists(folder.Path("no")));
}

TEST(SmallFunctions, Table) {
  EXPECT_EQ(ContainsString("abc", "bc"), 1);
  EXPECT_EQ(ContainsString("ab", "abc"), 0);
  char text[] = "USB\\VID_0483&PID_5750";
  EXPECT_STREQ(StrLower(text), "usb\\vid_0483&pid_5750");
  EXPECT_EQ(BoundedStrLen("abcdef", 4), 4u);
  EXPECT_EQ(BoundedStrLen("ab", 4), 2u);

  struct Log2Case {
    std::uint32_t value;
    std::uint8_t count;
    bool exact;
  };
  for (const auto& c : {Log2Case{4096, 12, true}, Log2Case{6, 2, false}, Log2Case{1, 0, true}, Log2Case{0, 0, false},
                        Log2Case{0x80000000u, 31, true}}) {
    // The start value 99 shows that the count is written even when the function returns false. For
    // 6, binary 110, it is 2, the index of the highest set bit.
    std::uint8_t count = 99;
    EXPECT_EQ(Log2OfPowerOfTwo(c.value, count), c.exact) << c.value;
    EXPECT_EQ(count, c.count) << c.value;
  }
  EXPECT_EQ(CountTrailingZeros(0x80000), 19);
  EXPECT_EQ(CountTrailingZeros(0), 0);
  EXPECT_EQ(HexCharToValue('f'), 15);
  EXPECT_EQ(HexCharToValue('A'), 10);
  EXPECT_EQ(HexCharToValue('7'), 7);
  // Characters that are not hex digits are not rejected but have 48 subtracted: 'G' is 71 and
  // gives 23, and a space wraps round to 240.
  EXPECT_EQ(HexCharToValue('G'), 23);
  EXPECT_EQ(HexCharToValue(' '), static_cast<std::uint8_t>(32 - 48));
}

TEST(GetFileLength, SizeOrZero) {
  TempToolFolder folder;
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // its length is asked for.
  std::ofstream(folder.Path("five.bin"), std::ios::binary) << "12345";
  EXPECT_EQ(GetFileLength(folder.Path("five.bin").string()), 5u);
  EXPECT_EQ(GetFileLength(folder.Path("missing.bin").string()), 0u);
}

using SteadyClock = std::chrono::steady_clock;
// Measures on the real clock, which FastClock does not speed up.
double RealMsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

TEST(DelayMs, ZeroReturnsAtOnceAndFullWaitLastsItsTime) {
  const std::uint64_t start = platform::NowMs();
  int pumped = 0;
  platform::SetThreadPumpHook([&] { ++pumped; });
  DelayMs(0);
  platform::SetThreadPumpHook({});
  EXPECT_EQ(pumped, 0);  // a wait of 0 runs no message handler
  DelayMs(25);
  EXPECT_GE(platform::NowMs() - start, 25u);
}

TEST(DelayMs, PumpsTheCallersQueueAtRaisedSpeed) {
  FastClock fast(1000.0);
  int pumped = 0;
  platform::SetThreadPumpHook([&] { ++pumped; });
  const auto real_start = SteadyClock::now();
  const std::uint64_t start = platform::NowMs();
  DelayMs(3'000);
  // The hook holds a reference to a local counter, so it must be removed before the test returns.
  platform::SetThreadPumpHook({});
  EXPECT_GE(platform::NowMs() - start, 3'000u);
  EXPECT_LT(RealMsSince(real_start), 1'000.0);
  EXPECT_GE(pumped, 1);
}

TEST(DelayMs, SurvivesTheTickWrap) {
  FastClock fast(100.0);
  // Puts the 32-bit tick about 500 ms before its overflow, so the wrap falls inside the 2,000 ms
  // wait. An end time found by plain addition would then be smaller than the start.
  platform::SetTickOffsetForTest(0xFFFFFFFFu - 500u - static_cast<std::uint32_t>(platform::NowMs()));
  const std::uint64_t start = platform::NowMs();
  DelayMs(2'000);
  platform::SetTickOffsetForTest(0);
  EXPECT_GE(platform::NowMs() - start, 2'000u);
}

TEST(DelayMs, ReturnsEarlyOnStopAndDoesNotBurnACore) {
  platform::StopSignal signal;
  const auto real_start = SteadyClock::now();
  std::clock_t cpu_used = 0;
  std::thread worker([&] {
    platform::ScopedStopSignal bind(signal);
    // std::clock counts the CPU time of the whole process; the main thread sleeps meanwhile, so
    // the figure is nearly the worker's own. Reading it after join avoids a data race.
    const std::clock_t cpu_start = std::clock();
    DelayMs(600'000);
    cpu_used = std::clock() - cpu_start;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  signal.Request();
  worker.join();
  EXPECT_LT(RealMsSince(real_start), 5'000.0);
  // A busy wait of 200 ms would use about 200 ms of CPU time.
  EXPECT_LT(static_cast<double>(cpu_used) * 1000.0 / CLOCKS_PER_SEC, 50.0);
}

}  // namespace
