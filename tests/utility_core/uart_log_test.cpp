// The UART log read chunk by chunk from a simulated drive's system firmware, alone and inside
// the worker's sequence, with the files a Save run writes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include "platform/thread_control.h"
#include "qxlib/proc/sys_reads.h"
#include "qxlib/transport/vendor_commands.h"
#include "tests/support/temp_tool_folder.h"
#include "tests/support/trace_capture.h"
#include "tests/utility_core/ellisk_fixture.h"
#include "utility/core/refresh.h"
#include "utility/core/report.h"
#include "utility/core/uart_log.h"

namespace {

using Chunks = std::vector<std::vector<std::uint8_t>>;
using simdrive::Firmware;

// Binary mode, so that the line ends written to the report files can be checked as they are.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One directly attached drive at index 0, with hooks that collect what the parser reports. The
// drive has to be attached before it is listed, and listed before index 0 can be used to read its
// info page.
class UartLog : public ElliskDrives {
 protected:
  void SetUp() override {
    ElliskDrives::SetUp();
    drive_ = Direct(1);
    ASSERT_EQ(List().size(), 1u);
    std::vector<BYTE> page(256 * 1024);
    ASSERT_TRUE(VP_ReadInfoPage(0, page.data(), page.size()));
    // The tests count on this size: Parse defaults to 64 sectors, and the byte counts expected
    // below follow from it.
    ASSERT_EQ(ellisk::UartChunkSectors(qx::DriveFlashSet(0)), 64);
  }
  // Hooks and messages add to the members and never clear them, so a test that parses more than
  // once and compares messages has to empty them in between.
  std::string Parse(int sectors = 64) {
    ellisk::UartLogHooks hooks;
    hooks.chunk = [this](const std::string& text) { chunks_.push_back(text); };
    hooks.message = [this](const std::string& text) { messages_.push_back(text); };
    hooks.stop = [this] { return stop_.load(); };
    return ellisk::ParseUartLogInfo(0, sectors, hooks);
  }

  ellisk_sim::UtilityDrive drive_;
  std::vector<std::string> chunks_;
  std::vector<std::string> messages_;
  std::atomic<bool> stop_{false};
};

// The simulated drive sends the end marker after the listed chunks. An empty chunk does not end
// the log, and a zero byte ends only the text of its own chunk. If no text was read at all, a
// fixed sentence is returned in its place.
TEST_F(UartLog, ChunksGiveTheirTextUpToTheEndMarker) {
  // The length is given because a plain literal would stop at the zero byte and lose the part that
  // must not appear.
  const std::string zero_inside("de\0fg", 5);
  const struct {
    const char* name;
    Chunks chunks;
    std::string log;
    std::vector<std::string> messages;
  } cases[] = {
      {"text, empty chunk, zero byte inside",
       {Firmware::UartTextChunk("abc"), Firmware::UartTextChunk(""), Firmware::UartTextChunk(zero_inside)},
       "abcde",
       {}},
      {"end marker first", {}, "NO UART LOG INFO!", {}},
      {"size beyond 65,536 keeps the earlier text",
       {Firmware::UartTextChunk("kept"), Firmware::UartTextChunk("lost", 65'537)},
       "kept",
       {"UART log size is incorrect!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chunks_.clear();
    messages_.clear();
    drive_.firmware->SetUartLog(c.chunks);
    EXPECT_EQ(Parse(), c.log);
    EXPECT_EQ(messages_, c.messages);
  }
}

TEST_F(UartLog, ASizeBeyondTheBytesReadStaysInsideThem) {
  // 64 sectors hold 32,764 text bytes after the length; the drive claims 65,536.
  std::vector<std::uint8_t> chunk = Firmware::UartTextChunk(std::string(40'000, 'x'), 65'536);
  drive_.firmware->SetUartLog({chunk});
  // 64 sectors of 512 bytes are 32,768, less the four bytes of the length. The claimed 65,536 is
  // still an accepted size, so the result is cut to what was read and not refused.
  EXPECT_EQ(Parse().size(), 32'764u);
  // One sector: 508 bytes.
  EXPECT_EQ(Parse(1).size(), 508u);
}

TEST_F(UartLog, AtMostChunksZeroTo2048) {
  // One chunk more than may be read: numbers 0 to 2048 are 2049 chunks, so the last one and the
  // end marker are never reached, and the trace tells of it.
  Chunks chunks(2050, Firmware::UartTextChunk("c"));
  drive_.firmware->SetUartLog(chunks);
  TraceCapture trace;
  EXPECT_EQ(Parse(), std::string(2049, 'c'));
  EXPECT_TRUE(trace.Contains("ParseUARTLog Time Out!\n"));
}

TEST_F(UartLog, ChunkSizesTheBufferCannotHoldReadNothing) {
  drive_.firmware->SetUartLog({Firmware::UartTextChunk("abc")});
  // Switched on before the calls, so that an empty log afterwards shows that no command was sent.
  // 129 sectors would be 66,048 bytes.
  drive_.drive->SetWireLogEnabled(true);
  EXPECT_EQ(Parse(0), "NO UART LOG INFO!");
  EXPECT_EQ(Parse(129), "NO UART LOG INFO!");
  EXPECT_TRUE(drive_.drive->WireLog().empty());
}

TEST_F(UartLog, AFailedReadShowsItsMessageAndWhatWasRead) {
  drive_.firmware->SetUartLog({Firmware::UartTextChunk("abc"), Firmware::UartTextChunk("def")});
  // The drive leaves the bus after the two phases of the first chunk's exchange.
  simdrive::FaultPlan plan;
  // The first chunk comes through whole and the second read fails. The text so far is still
  // returned, and the failure goes to the message hook instead of into the log.
  plan.drop_off_bus_after = 2;
  drive_.drive->SetFaultPlan(plan);
  EXPECT_EQ(Parse(), "abc");
  EXPECT_EQ(messages_, std::vector<std::string>{"FAIL!!! VC_SYS_GetUartLog Fail!."});
}

TEST_F(UartLog, AChunkMarkedForReReadingIsReadAgainUntilTheCap) {
  drive_.firmware->SetUartLog({Firmware::UartTextChunk("abc"), Firmware::UartTextChunk("def")});
  // Chunk 1 is marked three times before it is good. The text of a marked reply must not be added,
  // or def would appear more than once.
  drive_.firmware->SetUartRetries(1, 3);
  EXPECT_EQ(Parse(), "abcdef");

  // Now chunk 0 stays marked without end, so only the time limit can finish the read.
  drive_.firmware->SetUartRetries(0, -1);
  TraceCapture trace;
  // Measured with the platform clock, whose speed the tests can change, so the limit need not pass
  // in real time. The check is that the parser does not give up early.
  const std::uint64_t start = platform::NowMs();
  EXPECT_EQ(Parse(), "NO UART LOG INFO!");
  EXPECT_GE(platform::NowMs() - start, ellisk::kUartRetryLimitMs);
  EXPECT_TRUE(trace.Contains("still marked for re-reading")) << trace.All();

  // A stop request ends it at the next check, long before the cap's many re-reads. At real time:
  // however slowly a sanitizer build runs, the cap does not come first.
  platform::SetClockSpeed(1.0);
  ellisk::UartLogHooks hooks;
  int checks = 0;
  // The first five checks let a read go ahead and the sixth stops it. The count of exactly 6 also
  // shows that the hook is not asked again once it has said stop.
  hooks.stop = [&checks] { return ++checks > 5; };
  // The counter runs on from the earlier reads, so only the difference belongs to this call.
  const int before = drive_.faults->Commands();
  EXPECT_EQ(ellisk::ParseUartLogInfo(0, 64, hooks), "NO UART LOG INFO!");
  EXPECT_EQ(checks, 6);
  EXPECT_LE(drive_.faults->Commands() - before, 5 * 4) << "five reads of a few command phases each";
  // Back to the fast clock. The checks since the change are all EXPECTs, which do not leave the
  // test when they fail, so this line is reached either way.
  platform::SetClockSpeed(1000.0);
}

// Two directly attached drives whose workers overlap in a Save run: each file holds only its
// own drive's text.
TEST_F(ElliskDrives, OverlappingWorkersKeepTheirOwnFiles) {
  auto first = Direct(1);
  auto second = Direct(2);
  ASSERT_EQ(List().size(), 2u);
  std::vector<BYTE> page(256 * 1024);
  for (BYTE k = 0; k < 2; ++k) ASSERT_TRUE(VP_ReadInfoPage(k, page.data(), page.size()));
  // Forty short chunks for each drive give the two workers many writes that can interleave. A
  // shared file or buffer would mix the words one and two.
  first.firmware->SetUartLog(Chunks(40, Firmware::UartTextChunk("one\n")));
  second.firmware->SetUartLog(Chunks(40, Firmware::UartTextChunk("two\n")));

  TempToolFolder folder;
  const std::tm now{};
  std::vector<ellisk::DriveContext> contexts;
  for (BYTE k = 0; k < 2; ++k) contexts.push_back(ellisk::MakeDriveContext(k, true, 2, folder.Path(""), now));
  // Sized before the threads start: each worker assigns only its own element, and the vector never
  // moves while they run. The contexts are complete by then for the same reason.
  std::vector<std::string> shown(2);
  std::vector<std::thread> workers;
  for (int k = 0; k < 2; ++k) {
    // k is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    workers.emplace_back([&, k] {
      ellisk::WorkerSinks sinks;
      sinks.uart_log = [&shown, k](const std::string& text) { shown[k] = text; };
      ellisk::BadBlockStep bad_blocks = [](const ellisk::DriveContext& c) {
        // The section names its drive, so text that landed in the other drive's file can be
        // recognised.
        c.Section("Bad Block Info", "drive " + std::to_string(c.drive) + "\n");
        return ellisk::BadBlockTexts{"summary", "detail"};
      };
      ellisk::RunWorker(contexts[k], bad_blocks, [] { return false; }, sinks);
    });
  }
  // The shown texts and the files may be read only after both workers have ended.
  for (auto& worker : workers) worker.join();

  for (int k = 0; k < 2; ++k) {
    const std::string word = k == 0 ? "one" : "two";
    std::string log;
    for (int i = 0; i < 40; ++i) log += word + "\n";
    EXPECT_EQ(shown[k], log);
    std::string file;
    // The sink gets plain line feeds, while the file is written in text mode with a carriage
    // return before each.
    for (int i = 0; i < 40; ++i) file += word + "\r\n";
    EXPECT_EQ(ReadText(contexts[k].uart_log_path), file);
    EXPECT_NE(ReadText(contexts[k].system_info_path).find("drive " + std::to_string(k) + "\r\n"), std::string::npos);
    // 1 - k is the other drive, whose section must not be in this file.
    EXPECT_EQ(ReadText(contexts[k].system_info_path).find("drive " + std::to_string(1 - k)), std::string::npos);
    EXPECT_FALSE(contexts[k].write_failed->load());
  }
}

// Another drive answering at the listed position after one of the worker's reads: the worker
// says so instead of showing what that read gave, and reads nothing more.
TEST_F(UartLog, AWorkerSaysSoWhenAnotherDriveAnswersAfterItsReads) {
  drive_.firmware->SetUartLog({Firmware::UartTextChunk("abc"), Firmware::UartTextChunk("def")});
  const auto other = Make(simdrive::Attachment::Direct, 9);
  const std::string path = ellisk_sim::DirectDiskPath(1);
  // Adding under a path already in use puts the new drive in the old one's place, so the listed
  // position stays while the drive behind it changes.
  const auto swap = [&] { platform::SimBackend().Add(path, other.drive); };
  bool swap_in_log = false;
  // The reply itself is left as it is. The hook serves only to make the swap at the moment a log
  // read is answered, so the worker holds good text from a drive that is no longer there.
  drive_.faults->RewriteReply(simdrive::Opcode(0x21, {{3, 0}}), [&](const simdrive::CommandBlock&, std::span<std::uint8_t>) {
    if (swap_in_log) swap();
  });
  // What was shown before the change stays: a swap during the log read comes after the summary and
  // detail were given out, while a swap in the bad-block step holds back both.
  const struct {
    const char* name;
    bool in_bad_block_step;
    std::vector<std::string> shown;
  } cases[] = {
      {"bad-block step", true, {}},
      {"UART log", false, {"summary", "detail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left the other drive at this path, so each case first puts the original
    // back.
    platform::SimBackend().Add(path, drive_.drive);
    swap_in_log = !c.in_bad_block_step;
    // A running total over all cases, taken before the worker starts so that new reads can be told
    // from old ones.
    const int chunk_reads = drive_.faults->Matches(simdrive::Opcode(0x21));
    std::vector<std::string> shown;
    std::vector<std::string> changed;
    ellisk::WorkerSinks sinks;
    sinks.bad_block_summary = [&](const std::string& text) { shown.push_back(text); };
    sinks.detailed_bad_block_info = [&](const std::string& text) { shown.push_back(text); };
    sinks.uart_log = [&](const std::string& text) { shown.push_back(text); };
    sinks.drive_changed = [&](const std::string& text) { changed.push_back(text); };
    const ellisk::BadBlockStep bad_blocks = [&](const ellisk::DriveContext&) {
      if (c.in_bad_block_step) swap();
      return ellisk::BadBlockTexts{"summary", "detail"};
    };
    ellisk::DriveContext context;
    ellisk::RunWorker(context, bad_blocks, [] { return false; }, sinks);
    EXPECT_EQ(shown, c.shown);
    // The message must come exactly once, whichever step noticed the change.
    EXPECT_EQ(changed, std::vector<std::string>{ellisk::kDriveChangedText});
    if (c.in_bad_block_step) {
      EXPECT_EQ(drive_.faults->Matches(simdrive::Opcode(0x21)), chunk_reads) << "no UART log read after the change";
    }
  }
}

// Outside Save mode the step stays whole. In Save mode it is divided by the number of drives in
// whole numbers, so 10 over 3 drives gives 3 and 20 gives 6. With no drives listed the step is
// returned undivided, since there is nothing to divide by.
TEST(ElliskGauge, StepsDivideByTheListedDrivesInSaveMode) {
  EXPECT_EQ(ellisk::GaugeStep(10, false, 3), 10);
  EXPECT_EQ(ellisk::GaugeStep(10, true, 3), 3);
  EXPECT_EQ(ellisk::GaugeStep(20, true, 3), 6);
  EXPECT_EQ(ellisk::GaugeStep(10, true, 2), 5);
  EXPECT_EQ(ellisk::GaugeStep(10, true, 0), 10);
}

}  // namespace

namespace {

TEST_F(UartLog, PsidIsTheTextAtTheStartOfOneSector) {
  drive_.firmware->SetPsid("PSID-OF-THIS-DRIVE");
  BYTE reply[512];
  // Filled with a byte that is not zero, so the terminator that ends the compared text must come
  // from the drive's reply.
  std::memset(reply, 0xEE, sizeof reply);
  ASSERT_EQ(VC_SYS_GetPSID(0, reply), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply), "PSID-OF-THIS-DRIVE");
  // A drive that does not answer: 2, without a trace line of its own.
  drive_.drive->DropOffBus();
  TraceCapture trace;
  EXPECT_EQ(VC_SYS_GetPSID(0, reply), 2);
  EXPECT_FALSE(trace.Contains("VC_SYS_GetPSID"));
}

// Of 85 interfaces, numbered from 0, the first 80 are taken in order. The last entry is therefore
// number 79, and 80 to 84 are left out with a trace line.
TEST_F(ElliskDrives, AtMostEightyDiskInterfacesAreTaken) {
  for (int n = 0; n < 85; ++n) {
    ellisk_sim::AddLooseDrive(*usb_, platform::SimBackend(), "swd#virtual#" + std::to_string(n), nullptr);
  }
  TraceCapture trace;
  EXPECT_EQ(ellisk::GetDiskDevicePaths(*paths_), 80);
  EXPECT_TRUE(trace.Contains("more than 80 disk interfaces")) << trace.All();
  EXPECT_STREQ((*paths_)[79].path, "swd#virtual#79");
}

}  // namespace
