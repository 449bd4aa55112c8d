// The serial-number settings check: the messages in their order and the target serial number.
#include "station/core/settings/serial_check.h"

#include <gtest/gtest.h>

namespace {

using station::CheckSerialNumberSettings;
using station::SerialCheckInput;

// A consistent baseline: seven % and thirteen # make up the 20 characters of sn_length, the time
// string fits the % positions, and start and end have 13 digits each. max_sn is not set here, so a
// case that needs the end checked must turn it on itself.
SerialCheckInput Defaults() {
  SerialCheckInput in;
  in.mask = "%%%%%%%#############";
  in.start = "0000000000002";
  in.end = "0000000000009";
  in.time_string = "319055E";
  in.sn_length = 20;
  return in;
}

TEST(SerialCheck, TheDefaultMaskTakesMountTimeThenTheStart) {
  const auto r = CheckSerialNumberSettings(Defaults());
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.target, "319055E0000000000002");
  EXPECT_EQ(r.mask_count, 20);
  EXPECT_EQ(r.start_count, 13);
  EXPECT_EQ(r.end_count, 13);
}

// Each change starts from a fresh baseline, so the messages come from that change alone. With
// eight %, the mask is still 20 long but leaves twelve # for the 13-digit start: two messages,
// none of them about the mask length.
TEST(SerialCheck, EachInconsistencyHasItsMessageInOrder) {
  struct Case {
    const char* what;
    void (*change)(SerialCheckInput&);
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"mask longer than the length", [](SerialCheckInput& in) { in.sn_length = 19; }, {"Mask length(20) != SNLength19"}},
      {"eight mount-time positions",
       [](SerialCheckInput& in) { in.mask = "%%%%%%%%############"; },
       {"Mount Time Mask (8) > 7", "SN length(13) != Mask(#) length(12)"}},
      {"short start", [](SerialCheckInput& in) { in.start = "12"; }, {"SN length(2) != Mask(#) length(13)"}},
      {"end off: neither length nor order", [](SerialCheckInput& in) { in.end = "1"; }, {}},
      {"end below start",
       [](SerialCheckInput& in) {
         in.max_sn = true;
         in.end = "0000000000001";
       },
       {"End SN(0000000000001) < Start SN(0000000000002)"}},
      {"end equal to start", [](SerialCheckInput& in) {
         // Only an end below the start is refused; equal numbers pass.
         in.max_sn = true;
         in.end = in.start;
       },
       {}},
      {"short end below start",
       [](SerialCheckInput& in) {
         // A wrong length does not stop the order check, so both messages appear, length first.
         in.max_sn = true;
         in.end = "00";
       },
       {"End SN length(2) != Mask(#) length(13)", "End SN(00) < Start SN(0000000000002)"}},
  };
  for (const Case& c : cases) {
    SerialCheckInput in = Defaults();
    c.change(in);
    EXPECT_EQ(CheckSerialNumberSettings(in).messages, c.messages) << c.what;
  }
}

// Other mask characters are copied as they are. The first two # take 1 and 2, the dash is copied,
// the next # takes 3, and the last # finds no digit left, so the target ends there.
TEST(SerialCheck, TheTargetEndsWhereTheStartRunsOut) {
  SerialCheckInput in = Defaults();
  in.mask = "AB##-##";
  in.start = "123";
  const auto r = CheckSerialNumberSettings(in);
  EXPECT_EQ(r.target, "AB12-3");
  EXPECT_EQ(r.end_count, 13) << "the end's length label follows even when the end is off";
}

}  // namespace
