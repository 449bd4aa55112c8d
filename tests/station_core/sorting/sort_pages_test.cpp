// The station's decoders against the simulated sorting firmware's writer: every field the
// station reads comes back as the firmware put it; bounds hold on hostile pages.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "qxlib/proc/sort_pages.h"
#include "tests/station_core/sorting/sort_fixture.h"

namespace sort_test {
namespace {

using Bytes = std::vector<BYTE>;

// Fetches one result page at a time through the station's own page reader, so the decoders in
// these tests work on bytes that travelled over the simulated drive and not on a buffer the test
// filled.
class SortPages : public SortTest {
 protected:
  // The reader gets a buffer of kSortPageBufferBytes, and the result is then cut to the kPage
  // bytes the decoders are given. A failed read is recorded with EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value; the test then goes on with whatever
  // the buffer holds.
  Bytes Read(BYTE channel, BYTE fw_bank, WORD block, int index) {
    Bytes page(kSortPageBufferBytes, 0);
    EXPECT_EQ(qx::SortReadPage(kPort, channel, fw_bank, block, index, 1, page.data(), page.size()), 1) << index;
    page.resize(kPage);
    return page;
  }
};

TEST_F(SortPages, EveryFieldReadsBackAsTheFirmwareWroteIt) {
  auto dies = AllDies();
  simdrive::SortingResult& die = dies[2];  // channel 1, bank 0: tag die 2
  // Unit 3 is bad on plane 0 and unit 9 on planes 0 and 1. That makes 1 + 2 = 3 bad blocks, two on
  // plane 0 and one on plane 1, the numbers expected from the mark page and the die-info record.
  die.bad_units = {{3, 0x1}, {9, 0x3}};
  die.factory_units = {{9, 0x3}};
  die.flags = 0x06;
  die.die_result = 0x85;
  die.ecc_fail = 4;
  die.program_fail = 5;
  die.erase_fail = 6;
  // The values all differ, and from the third on so do their high and low bytes, so two swapped
  // fields or a reversed byte order would show.
  die.times = {7, 8, 0x0901, 0x0A02, 0x0B03, 0x0C04};
  die.ecc_bits = {1, 2, 3, 250};
  die.errors = {{0x3, 1, 0x123, 9, 77, 2, true, 3, 0x45, 12, 4000},
                {0x2, 0, 0x10, 3, 33, 0x0A, false, 0, 0x99, 1, 123456}};
  // Die 0 gets one program fail so that the two counters can be told apart: the mark page read
  // from die 2 gives 5 + 1 = 6, its die-info record the die's own 5.
  dies[0].program_fail = 1;
  info_.fail = true;
  Write(dies);

  const qx::SortGeometry geometry = qx::CurrentSortGeometry();
  // The page is a temporary that is gone after this statement, so the result can be used below
  // only if it holds no pointer into it.
  const auto bb = qx::DecodeBbPage(Read(1, 0, 22, kSortBbPageIndex).data(), kPage, geometry);
  ASSERT_EQ(bb.status, qx::SortBbStatus::Ok);
  ASSERT_EQ(bb.entries.size(), 2u);
  EXPECT_EQ(bb.entries[1].unit, 9);
  EXPECT_EQ(bb.entries[1].plane_mask, 0x3);

  const auto mark = qx::DecodeMarkPage(Read(1, 0, 22, kSortMarkPageIndex).data(), kPage);
  ASSERT_TRUE(mark.valid);
  const struct {
    const char* field;
    unsigned got, want;
  } mark_fields[] = {
      {"fail flag", mark.fail_flag, 1},       {"total bad", mark.total_bad, 3},
      {"ecc fail", mark.ecc_fail, 4},         {"program fail", mark.program_fail, 6},
      {"erase fail", mark.erase_fail, 6},     {"factory bad", mark.factory_bad, 2},
      {"error pages", unsigned(mark.error_pages), 1}, {"factory pages", unsigned(mark.factory_pages), 1},
      {"tag bank", mark.ucTagBK, 0},          {"tag channel", mark.ucTagCH, 1},
      {"tag die", mark.ucTagDie, 2},
  };
  for (const auto& f : mark_fields) EXPECT_EQ(f.got, f.want) << f.field;

  const Bytes whole_page = Read(1, 0, 22, SORTING_WHOLE_INFO_PAGE_NO);
  const auto whole = qx::DecodeWholeInfo(whole_page.data(), kPage);
  // Run time is kept in seconds: 3 h 25 min 9 s is 12309. The total of 70005 loops includes the 5
  // SLC loops, which leaves 70000 others. DieResult is indexed by tag die, here 2.
  const struct {
    const char* field;
    unsigned got, want;
  } whole_fields[] = {
      {"bResult", whole.bResult, 0x06},
      {"run time", whole.run_seconds, 3 * 3600 + 25 * 60 + 9},
      {"bad per plane", whole.max_bad_per_plane, 40},
      {"bad per die", whole.max_bad_per_die, 80},
      {"read fail", whole.read_fail_th, 12},
      {"die result", whole.DieResult(2), 0x85},
      {"ldpc", whole.ldpc_threshold, 70},
      {"program fail", whole.program_fail_th, 13},
      {"erase fail", whole.erase_fail_th, 14},
      {"thermal", whole.thermal, 55},
      {"thermal sensor", whole.thermal_sensor, 61},
      {"slc ldpc", whole.slc_ldpc_threshold, 60},
      {"setting: scan factory", whole.setting[9], 1},
      {"setting: total loops", qx::SortLe32(whole.setting.data(), 1020, 69), 70005},
      {"setting: slc loops", qx::SortLe16(whole.setting.data(), 1020, 110), 5},
  };
  for (const auto& f : whole_fields) EXPECT_EQ(f.got, f.want) << f.field;
  EXPECT_EQ(whole.serial, "SN-ABC/01");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.version.data()) + 48, 10), "MPT1.23.45");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.version.data()) + 96, 7), "RDT4.56");

  // The page read from die 2's block holds the records of all four dies in tag order, which is why
  // the record of interest is at index 2.
  const auto records = qx::DecodeDieInfoRecords(Read(1, 0, 22, kSortDieInfoPageIndex).data(), kPage);
  ASSERT_EQ(records.size(), 4u) << "one record per die, then the end mark";
  const auto info = qx::DecodeDieInfo(records[2]);
  const struct {
    const char* field;
    unsigned got, want;
  } die_fields[] = {
      {"valid", info.valid, 1},          {"total", info.TotalBadNum, 3},     {"plane 0", info.Plane[0], 2},
      {"plane 1", info.Plane[1], 1},     {"ecc", info.ECCFailNum, 4},        {"program", info.ProgramFailNum, 5},
      {"erase", info.EraseFailNum, 6},   {"result", info.TestResult, 0x85},  {"factory", info.FactoryBadNum, 2},
      {"tErase_SLC", info.tErase_SLC, 7}, {"tErase", info.tErase, 8},       {"tProg_SLC", info.tProg_SLC, 0x0901},
      {"tRead_SLC", info.tRead_SLC, 0x0A02}, {"tProg", info.tProg, 0x0B03}, {"tRead", info.tRead, 0x0C04},
  };
  for (const auto& f : die_fields) EXPECT_EQ(f.got, f.want) << f.field;

  const Bytes error_page = Read(1, 0, 22, kSortErrorFirstPageIndex);
  const auto errors = qx::DecodeErrorRecords(error_page.data(), kPage);
  ASSERT_EQ(errors.size(), 2u);
  const auto& e = errors[0];
  // The die sits on channel 1, bank 0, so the channel is the second argument.
  EXPECT_TRUE(e.Matches(0, 1));
  EXPECT_EQ(e.plane_mask, 0x3);
  EXPECT_EQ(e.error_type, 1);
  EXPECT_EQ(e.page, 0x123);
  EXPECT_EQ(e.unit, 9);
  EXPECT_EQ(e.max_error_bits, 77);
  // The record's type decides what is shown: this one of type 1 shows 238 in place of its stored
  // 77, while the second record, of type 0, shows its stored 33.
  EXPECT_EQ(e.ShownMaxErrorBits(), 238);
  EXPECT_EQ(e.action, 2);
  EXPECT_TRUE(e.slc);
  EXPECT_EQ(e.read_loop, 3);
  EXPECT_EQ(e.tsad, 2 * 256 + 0x45) << "bits 8-9 are the action's bits 0-1";
  EXPECT_EQ(e.fail_loop, 12);
  EXPECT_EQ(e.time, 4000u);
  // Times count 400 ticks a second and are rounded down: 4000 / 400 is 10 s, and 123456 / 400 is
  // 308.64, shown as 5 min 8 s.
  EXPECT_EQ(qx::SortErrorTimeText(e.time), " 00:00:10");
  EXPECT_EQ(qx::SortErrorTimeText(errors[1].time), " 00:05:08");
  EXPECT_EQ(errors[1].ShownMaxErrorBits(), 33);
  EXPECT_STREQ(qx::SortActionName(errors[1].action), "4P Erase");
  EXPECT_STREQ(qx::SortErrorTypeName(e.error_type), "UNC_F");

  const Bytes factory_page = Read(1, 0, 22, kSortFactoryFirstPageIndex);
  const auto factory = qx::DecodeFactorySegment(factory_page.data(), kPage, 1, 0, 2);
  ASSERT_EQ(factory.size(), 1u);
  EXPECT_EQ(factory[0].unit, 9);
  EXPECT_EQ(factory[0].plane_mask, 0x3);
  // The location is the byte in the factory bitmap. Unit 9 on two planes is blocks 18 and 19,
  // which lie in byte 18 / 8 = 2 of a segment that starts at 6000 for channel 1, bank 0.
  EXPECT_EQ(factory[0].location, 6000u + 2);

  const auto ecc = qx::DecodeEccPage(Read(1, 0, 22, kSortEccPageIndex).data(), kPage, geometry.blocks_per_die);
  EXPECT_TRUE(ecc.marked);
  EXPECT_EQ(ecc.channel, 1);
  EXPECT_EQ(ecc.bank, 0);
  // The list is as long as the blocks per die, not as the four values written; the blocks without
  // a value read as zero.
  ASSERT_EQ(ecc.max_bits.size(), 64u);
  EXPECT_EQ(ecc.max_bits[3], 250);
  EXPECT_EQ(ecc.max_bits[4], 0);
}

// The bitmap has one bit per block, lowest bit first, and neighbouring bits form one unit across
// the planes. With 4 planes, byte 10 starts at block 80, so its low half is unit 20 and its high
// half unit 21; with 2 planes, 0x05 marks blocks 80 and 82, plane 0 of units 40 and 41.
TEST(SortFactoryBitmap, GroupsOfPlaneBitsBecomeBlockUnits) {
  std::vector<BYTE> area(kSortAreaBytes, 0);
  const struct {
    BYTE planes;
    std::size_t at;
    BYTE value;
    BYTE channel, bank;
    std::vector<std::pair<WORD, BYTE>> want;
  } cases[] = {
      {4, 10, 0x0F, 0, 0, {{20, 0xF}}},
      {4, 10, 0xF0, 0, 0, {{21, 0xF}}},
      {2, 10, 0x05, 0, 0, {{40, 0x1}, {41, 0x1}}},
      {2, 7500 + 3, 0x80, 1, 2, {{15, 0x2}}},  // channel 1, bank 2: block 31 = unit 15, plane 1
      {1, 0, 0x81, 0, 0, {{0, 0x1}, {7, 0x1}}},
      {3, 0, 0xFF, 0, 0, {}},  // only 1, 2 and 4 planes are decoded
  };
  for (const auto& c : cases) {
    // The area is shared by the cases, so the byte set by the case before must be cleared first.
    std::fill(area.begin(), area.end(), 0);
    area[c.at] = c.value;
    const auto records = qx::DecodeFactorySegment(area.data(), area.size(), c.channel, c.bank, c.planes);
    std::vector<std::pair<WORD, BYTE>> got;
    for (const auto& r : records) got.emplace_back(r.unit, r.plane_mask);
    EXPECT_EQ(got, c.want) << int(c.planes) << " " << int(c.value);
  }
  // A segment beyond the bytes read gives nothing.
  area[7500] = 0xFF;
  // Segments are 750 bytes per bank and 6000 per channel, so channel 1, bank 2 starts at 6000 + 2
  // x 750 = 7500. That is the first byte past the given size, and the 0xFF there must stay unseen
  // although the vector holds it.
  EXPECT_TRUE(qx::DecodeFactorySegment(area.data(), 7500, 1, 2, 2).empty());
}

// Records are 16 bytes, so 64 bytes give four and 40 bytes give two, the last 8 being dropped. An
// end mark in the second record leaves one, in the third two.
TEST(SortErrorRun, EndsAtAnEndMarkInByteZeroOrSevenOrAtTheBytesRead) {
  std::vector<BYTE> area(64, 0x11);
  EXPECT_EQ(qx::DecodeErrorRecords(area.data(), area.size()).size(), 4u) << "no end mark: the bytes read";
  EXPECT_EQ(qx::DecodeErrorRecords(area.data(), 40).size(), 2u) << "only whole records";
  area[16 + 7] = 0xAA;
  EXPECT_EQ(qx::DecodeErrorRecords(area.data(), area.size()).size(), 1u) << "0xAA in byte 7 alone";
  // Byte 7 is put back so that the next check rests on the mark in byte 0 alone.
  area[16 + 7] = 0x11;
  area[32] = 0xAA;
  EXPECT_EQ(qx::DecodeErrorRecords(area.data(), area.size()).size(), 2u);
  std::vector<BYTE> many(kSortAreaBytes, 0x01);
  EXPECT_EQ(qx::DecodeErrorRecords(many.data(), many.size()).size(), 4096u) << "counted full width";
}

// Counts, tags and marks a sorting firmware should never write stay inside the buffers.
TEST(SortHostilePages, CountsAndTagsAreBounded) {
  std::vector<BYTE> page(2700, 0);
  std::memcpy(page.data(), "SORT", 4);
  // Both page counts are set to 0xFFFF. The decoder keeps the given error count for display or
  // tracing but limits the counts used for reading to 4.
  page[2580] = page[2581] = 0xFF;
  page[2584] = page[2585] = 0xFF;
  page[2618] = page[2619] = page[2620] = 200;
  const auto mark = qx::DecodeMarkPage(page.data(), page.size());
  EXPECT_EQ(mark.error_pages_given, 0xFFFF);
  EXPECT_EQ(mark.error_pages, 4);
  EXPECT_EQ(mark.factory_pages, 4);
  EXPECT_FALSE(mark.TagsValid());
  EXPECT_FALSE(qx::DecodeMarkPage(page.data(), 3).valid);
  const auto short_mark = qx::DecodeMarkPage(page.data(), 100);
  EXPECT_TRUE(short_mark.valid);
  EXPECT_EQ(short_mark.error_pages, 0) << "fields past the bytes read are zero";

  qx::SortGeometry geometry{16384, 64, 2};
  std::vector<BYTE> bb(16, 0);
  bb[0] = bb[1] = 'B';
  // The count claims 64 entries, the limit set by the geometry, yet the 16 bytes have room for
  // three. Count and page size are thus two separate bounds; a count of 65 is refused outright.
  bb[2] = 64;
  auto decoded = qx::DecodeBbPage(bb.data(), bb.size(), geometry);
  EXPECT_EQ(decoded.status, qx::SortBbStatus::Ok) << "a count equal to the blocks per die is taken";
  EXPECT_EQ(decoded.entries.size(), 3u) << "entries past the page are not";
  bb[2] = 0xFF;
  bb[3] = 0xFF;
  EXPECT_EQ(qx::DecodeBbPage(bb.data(), bb.size(), geometry).status, qx::SortBbStatus::CountOverflow);
  bb[2] = 65;
  bb[3] = 0;
  EXPECT_EQ(qx::DecodeBbPage(bb.data(), bb.size(), geometry).status, qx::SortBbStatus::CountOverflow);

  // Records are 48 bytes. The 200 whole ones are cut to 128, 100 bytes give two, and 0xEE in byte
  // 2 of the second record ends the list after the first.
  std::vector<BYTE> records(200 * 48 + 10, 0x80);
  EXPECT_EQ(qx::DecodeDieInfoRecords(records.data(), records.size()).size(), 128u);
  EXPECT_EQ(qx::DecodeDieInfoRecords(records.data(), 100).size(), 2u);
  records[48 + 2] = 0xEE;
  EXPECT_EQ(qx::DecodeDieInfoRecords(records.data(), records.size()).size(), 1u);

  const auto whole = qx::DecodeWholeInfo(page.data(), 20);
  EXPECT_EQ(whole.DieResult(200), 0);
  // With no zero byte anywhere, the serial still has to stop, at 47 characters.
  std::vector<BYTE> no_end(kRdtWholeInfoBytes, 'S');
  EXPECT_EQ(qx::DecodeWholeInfo(no_end.data(), no_end.size()).serial.size(), 47u);

  std::vector<BYTE> ecc(100, 7);
  const auto small = qx::DecodeEccPage(ecc.data(), ecc.size(), 9000);
  // The values start after 16 bytes, so 100 bytes leave 84, however many blocks the caller asks
  // for.
  EXPECT_EQ(small.max_bits.size(), 84u);
  EXPECT_TRUE(small.over_max_blocks);
}

// Bit n of a result gives code n + 1: 0x05 has bits 0 and 2 set, hence R01 and R03, and 0x82 gives
// R02 and R08. A number past the last error type falls back to a fixed text. 40,000,000 ticks are
// 100,000 s, or 27 h 46 min 40 s.
TEST(SortTexts, NamesAndResultCodes) {
  EXPECT_STREQ(qx::SortErrorTypeName(10), "T tPROGRAM");
  EXPECT_STREQ(qx::SortErrorTypeName(11), "Undefine Type");
  EXPECT_STREQ(qx::SortActionName(5), "Disture Read");
  EXPECT_STREQ(qx::SortActionName(15), "Partial Read");
  EXPECT_EQ(qx::SortResultCodes(0x05), "[R01][R03]");
  EXPECT_EQ(qx::SortResultCodeLines(0), "[R00] Pass\r\n");
  EXPECT_EQ(qx::SortResultCodeLines(0x82), "[R02] BadBlock\r\n[R08] FactoryBad\r\n");
  EXPECT_EQ(qx::SortErrorTimeText(400u * 100000u), " 27:46:40") << "hours do not wrap";
  EXPECT_EQ(qx::SortNameText("a/b\\c:..*"), "a_b_c_.._");
}

}  // namespace
}  // namespace sort_test
