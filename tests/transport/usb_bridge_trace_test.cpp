// Each bridged command names the phase that failed in its own words, on each bridge.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qxlib/transport/usb_bridge.h"
#include "tests/support/sim_ports.h"
#include "tests/support/trace_capture.h"

namespace {

using simdrive::Attachment;

// One row of the table: the command to send, the bridge it goes through, the phase that is made to
// fail, and the trace line expected from it. The command text must match a branch of Send.
struct Case {
  const char* command;
  Attachment bridge;
  // 0 is the command phase and 1 the data phase, the same numbering as the fault plan uses.
  std::uint32_t phase;
  const char* line;  // null: the command traces nothing of its own
};

// Sends one command by its table name and turns the two result styles into one: the commands that
// return 1 or 2 are compared with 1, and the vendor reads and writes already return a bool.
bool Send(const std::string& command, BYTE port) {
  // Shared by all calls, so what one case reads stays in it for the next. No case depends on the
  // content; its 32 KiB exceed the largest transfer here, the 4,096-byte log page.
  static std::vector<BYTE> buffer(64 * 512);
  static const BYTE block[12] = {0xFF, 0xE5, 0x11};
  if (command == "enable") return VC_Bridge_EnableVendorCmd(port) == 1;
  if (command == "disable") return VC_Bridge_DisableVendorCmd(port) == 1;
  // The first write sends the command block itself and has no data buffer; the second write sends
  // the buffer. Both go through the same function, which words its failure lines differently for
  // the two.
  if (command == "first write") return VC_Bridge_VendorCmdWrite(port, nullptr, block, 12, 1, 0xFF);
  if (command == "second write") return VC_Bridge_VendorCmdWrite(port, buffer.data(), block, 12, 2, 0x11);
  if (command == "read") return VC_Bridge_VendorCmdRead(port, buffer.data(), block, 2, 0x86);
  if (command == "log") return VC_Bridge_GetLogPageCmd(port, buffer.data(), 2, 1024) == 1;
  if (command == "identify") return VC_Bridge_IdentifyCmd(port, buffer.data(), 1) == 1;
  if (command == "flush") return VC_Bridge_FlushCmd(port) == 1;
  if (command == "write") return VC_Bridge_WriteCmd(port, buffer.data(), 0, 0, 1) == 1;
  if (command == "readlba") return VC_Bridge_ReadCmd(port, buffer.data(), 0, 0, 1) == 1;
  if (command == "dsm") return VC_Bridge_DataSet_ManageMent(port, buffer.data(), 4, 0) == 1;
  if (command == "sanitize") return VC_Bridge_SanitizeCmd(port, 2) == 1;
  // The caller expects false, so without this a misspelt name in the table would look like a
  // command that failed as planned.
  ADD_FAILURE() << command;
  return false;
}

TEST(BridgeFailureLines, EachPhaseOnEachBridge) {
  constexpr auto JM = Attachment::JMicron;
  constexpr auto AS = Attachment::ASMedia;
  // The lines are compared exactly, brackets included, and they differ between bridges: a failed
  // data phase of the enable command ends in "fail[1]!" on JMicron and in "fail[1]]!" on ASMedia.
  // A change to any of these texts needs the same change here.
  const std::vector<Case> cases = {
      {"enable", JM, 0, "######### - VC_Bridge_EnableVendorCmd fail[0]]!\n"},
      {"enable", JM, 1, "######### - VC_Bridge_EnableVendorCmd fail[1]!\n"},
      {"enable", AS, 0, "######### - VC_Bridge_EnableVendorCmd fail[0]]!\n"},
      {"enable", AS, 1, "######### - VC_Bridge_EnableVendorCmd fail[1]]!\n"},
      {"disable", JM, 0, "######### - VC_Bridge_DisableVendorCmd fail[0]!\n"},
      {"disable", JM, 1, "######### - VC_Bridge_DisableVendorCmd fail![1]\n"},
      {"disable", AS, 0, nullptr},
      {"first write", JM, 0, "######### - VC_Bridge_JM_SetPayloadCmd fail!\n"},
      {"first write", JM, 1, "######### - [First Write] VC_Bridge_JM_DataOutCmd fail!\n"},
      {"first write", AS, 0, "######### - [First Write] VC_Bridge_ASM_DataOutCmd fail[0]!\n"},
      {"first write", AS, 1, "######### - [First Write] VC_Bridge_ASM_DataOutCmd fail[1]!\n"},
      {"second write", JM, 1, "######### - [Second Write] VC_Bridge_JM_DataOutCmd fail!\n"},
      {"second write", AS, 0, "######### - [Second Write] VC_Bridge_ASM_DataOutCmd fail[0]!\n"},
      {"second write", AS, 1, "######### - [Second Write] VC_Bridge_ASM_DataOutCmd fail[1]!\n"},
      {"read", JM, 0, "######### - VC_Bridge_JM_SetPayloadCmd fail!\n"},
      {"read", JM, 1, "######### - [Second Read] VC_Bridge_JM_DataInCmd fail!\n"},
      {"read", AS, 0, "######### - [Second Read] VC_Bridge_ASM_DataOutCmd fail[0]!\n"},
      {"read", AS, 1, "######### - [Second Read] VC_Bridge_ASM_DataInCmd fail[1]!\n"},
      {"log", JM, 0, "######### - VC_Bridge_GetLogPageCmd fail[0]!\n"},
      {"log", JM, 1, "######### - VC_Bridge_GetLogPageCmd fail[1]!\n"},
      {"log", AS, 0, "######### - VC_Bridge_GetLogPageCmd fail[0]]!\n"},
      {"log", AS, 1, "######### - VC_Bridge_GetLogPageCmd fail[1]]!\n"},
      {"identify", JM, 0, "######### - VC_Bridge_IdentifyCmd fail[0]!\n"},
      {"identify", JM, 1, "######### - VC_Bridge_IdentifyCmd fail[1]!\n"},
      {"identify", AS, 1, nullptr},
      {"flush", JM, 0, "######### - VC_Bridge_FlushCmd fail[0]!\n"},
      {"flush", JM, 1, "######### - VC_Bridge_FlushCmd fail[1]!\n"},
      {"flush", AS, 0, "######### - VC_Bridge_FlushCmd fail[0]]!\n"},
      {"flush", AS, 1, "######### - VC_Bridge_FlushCmd fail[1]]!\n"},
      {"write", AS, 0, "######### - VC_Bridge_WriteCmd fail[0]!\n"},
      {"write", JM, 1, "######### - VC_Bridge_WriteCmd fail[1]!\n"},
      {"readlba", JM, 0, "######### - VC_Bridge_ReadCmd fail[0]!\n"},
      {"readlba", AS, 1, "######### - VC_Bridge_ReadCmd fail[1]!\n"},
      {"dsm", JM, 0, "######### - VC_Bridge_DataSet_ManageMent fail[0]!\n"},
      {"dsm", JM, 1, "######### - VC_Bridge_DataSet_ManageMent fail[1]!\n"},
      {"dsm", AS, 0, "######### - VC_Bridge_DataSet_ManageMent fail[0]!\n"},
      {"sanitize", JM, 1, nullptr},
      {"sanitize", AS, 0, nullptr},
  };
  for (const Case& c : cases) {
    // New ports for each row, so neither vendor mode nor a fault plan carries over from the row
    // before.
    SimPorts ports;
    auto drive = ports.Attach(70, c.bridge);
    // Runs before the fault plan and the trace capture exist, so the setup cannot fail by the
    // planned fault and its own lines are not collected.
    ASSERT_EQ(VC_Bridge_EnableVendorCmd(70), 1);
    simdrive::FaultPlan plan;
    plan.phase_faults.push_back({1, c.phase, simdrive::FaultAction::TransportError});
    drive->SetFaultPlan(plan);
    TraceCapture trace;
    const std::string where = std::string(c.command) + (c.bridge == JM ? " JMicron" : " ASMedia") + " phase " +
                              std::to_string(c.phase);
    EXPECT_FALSE(Send(c.command, 70)) << where;
    // The last line is the command's own; before it come the lower layers' lines.
    std::vector<std::string> lines = trace.Lines();
    // A search that must match at position 0 is a prefix test. The last condition drops progress
    // lines, which name a bridge function without the word "fail"; "VC_Bridge_ReadCmd fail[0]!"
    // therefore stays.
    std::erase_if(lines, [](const std::string& l) {
      return l.rfind("FAILED(", 0) == 0 || l.rfind("ScsiCdbPassThrough", 0) == 0 || l.rfind("LastError(", 0) == 0 ||
             (l.find(" - VC_Bridge_") != std::string::npos && l.find("fail") == std::string::npos);
    });
    if (c.line == nullptr) {
      // The message is built only when the check fails, and the inner test keeps back() away from
      // an empty list.
      EXPECT_TRUE(lines.empty()) << where << ": " << (lines.empty() ? "" : lines.back());
    } else {
      // Stops the test unless exactly one line is left, which also makes reading lines[0] valid.
      ASSERT_EQ(lines.size(), 1u) << where;
      EXPECT_EQ(lines[0], c.line) << where;
    }
  }
}

}  // namespace
