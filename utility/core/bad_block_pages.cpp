/*
 * Collects a drive's bad-block data and renders it as a detail text plus a summary table.
 * ParseBadBlockInfo drives the path: VP_GetBadBlockInfo loads the table pages, feeds the bad-unit
 * lists through a BadUnitTally, lets Finish write the counts, then has ParseDefectPages add the
 * physical ones and sums the totals, which BadBlockSummaryText formats. One scratch buffer serves
 * the page reads and the list walk, so a page must be copied out before the next read. Channel and
 * CE position loops are clamped to the fixed array dimensions.
 */
#include "utility/core/bad_block_pages.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/sys_param.h"
#include "qxlib/proc/loader_layout.h"
#include "qxlib/proc/sys_reads.h"
#include "qxlib/tables/table_pages.h"

namespace ellisk {
namespace {

constexpr char kDashes40[] = "----------------------------------------";

void AppendF(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendF(std::string& text, const char* format, ...) {
  // Longer output is cut to 255 characters, since vsnprintf keeps the last byte for the
  // terminator.
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  text += line;
}

// A sector is 512 bytes, so 32 sectors make a page of 16,384.
std::size_t PageBytes(const FlashSetRecord& flash) { return std::size_t{flash.bPageSector} * 512; }

// Channels whose page fits a table buffer.
int TableChannels(const FlashSetRecord& flash) {
  // The zero test must precede the division below. With 16,384-byte pages 16 would fit, so the
  // channel limit of 8 decides; with 65,536-byte pages only 4 channels fit.
  const std::size_t page = PageBytes(flash);
  if (page == 0) return 0;
  return static_cast<int>(std::min<std::size_t>(std::min<int>(flash.ucChannel, kMapChannels), kSystemTableBytes / page));
}

}  // namespace

void ClearBadBlockMap(WORD* map) {
  if (map != nullptr) std::fill(map, map + kBadBlockMapEntries, WORD{0});
}

int BadBlockPositions(const FlashSetRecord& flash) {
  int positions = flash.ucBankNum;
  // With EnSuperDie set, the dies of a CE don't get positions of their own: 4 banks of 2 dies give
  // 8 positions without it and 4 with it.
  if (!AP_INIState.EnSuperDie) positions *= flash.ucDiePerCE;
  return std::min(positions, kBadBlockPositions);
}

bool VP_ReadSystemTables(BYTE port, BYTE* buffer, std::size_t size, const SystemTableBuffers& tables) {
  const FlashSetRecord& flash = qx::DriveFlashSet(port);
  const InstanceRecord& instance = AP_Instance[port];
  const std::size_t page = PageBytes(flash);
  const int channels = TableChannels(flash);
  // Zero planes would divide by zero below, and size has to hold one full page because that much
  // is copied out of buffer.
  if (buffer == nullptr || flash.ucPlanes == 0 || channels == 0 || size < page) return false;
  // The loader-block table holds 4 banks per channel.
  const int banks = std::min<int>(flash.ucBankNum, 4);
  // The candidates are two block numbers per channel and bank; the first one that reads as an
  // information page ends the search.
  for (int i = 0; i < channels; ++i) {
    for (int j = 0; j < banks; ++j) {
      for (int k = 0; k < 2; ++k) {
        const WORD block = instance.aLoaderBlockNo[i][j][k];
        // A unit spans one block of each plane: block 162 on a 4-plane flash lies in unit 40.
        const WORD unit = static_cast<WORD>(block / flash.ucPlanes);
        if (VA_SysReadPage(port, flash.ucChannel, 0, unit, block, 0, 0, 1, buffer, size, 8) != 1 ||
            !VP_IsInfoPage(buffer, size)) {
          continue;
        }
        // Each row gives the index in wPageNoTable where a table's page numbers start, its
        // destination, and the name pattern of its dump. A null destination means the caller
        // doesn't want that table.
        const struct {
          int base;
          BYTE* target;
          const char* dump;
        } kinds[] = {{kLdrDefectFirstIndex, tables.defect, "DefectTable_%2.2d.raw"},
                     {kLdrEarlyFirstIndex, tables.early, "EarlyTable_%2.2d.raw"},
                     {kLdrRemapFirstIndex, tables.remap, "Remap_%2.2d.raw"},
                     {kLdrVirtualFirstIndex, tables.vremap, "VRemap_%2.2d.raw"}};
        for (const auto& kind : kinds) {
          // Here l picks the page, not the flash channel: the pages for all channels are read from
          // this one block at channel i, bank j.
          for (int l = 0; l < channels; ++l) {
            const bool read = VA_SysReadPage(port, static_cast<BYTE>(i), static_cast<BYTE>(j), unit, block,
                                             flash.wPageNoTable[kind.base + l], flash.ucLdpcMode, 1, buffer, size,
                                             flash.bPageSector) == 1;
            if (kind.target == nullptr) continue;
            // Slots are packed by page length, so with 16,384-byte pages channel 3 starts at
            // 49,152. TableChannels keeps the last slot inside kSystemTableBytes.
            BYTE* slot = kind.target + l * page;
            if (!read) {
              // A slot of an earlier read must not pass for this drive's page.
              std::memset(slot, 0, page);
              continue;
            }
            char name[32];
            std::snprintf(name, sizeof name, kind.dump, l);
            DumpToRawFolder(name, buffer, static_cast<std::uint32_t>(page));
            std::memcpy(slot, buffer, page);
          }
        }
        // Finding the block is enough for success; a failed table page shows only as its zeroed
        // slot.
        return true;
      }
    }
  }
  return false;
}

// The flash record and the text are held by reference and must outlive the tally. A null map turns
// marking off.
BadUnitTally::BadUnitTally(const FlashSetRecord& flash, int positions, WORD* map, std::string& text)
    : flash_(flash), positions_(positions), map_(map), text_(text) {}

void BadUnitTally::Entry(int position, WORD unit, BYTE type, DWORD mask) {
  if (mask == 0) return;
  // These limits protect the indexing of seen_, counts6_ and the map, as position and unit come
  // from the drive's lists.
  if (position < 0 || position >= positions_ || position >= kBadBlockPositions || unit >= kMapUnits) {
    DebugPrint("######### - bad unit 0x%X of CE position %d outside the counters, skipped\n", unit, position);
    return;
  }
  const int kind = qx::BadUnitKind(type);
  // A flag rather than a counter, so a unit listed twice with the same kind counts once in Finish.
  seen_[kind][unit] = true;
  const int channels = std::min<int>(flash_.ucChannel, kMapChannels);
  for (int c = 0; c < channels; ++c) {
    // The mask has one bit per channel, position after position. With 8 channels, channel 3 of
    // position 2 is bit 19; position 4 wraps round to bit 0. The stride is the full ucChannel,
    // even where the loop is clamped.
    const unsigned bit = static_cast<unsigned>(c + flash_.ucChannel * position) % 32;
    if ((mask & (1u << bit)) == 0) continue;
    // Kind 0 gets a detail line but neither a map mark nor a share in count 6. That count rises
    // per entry and channel, so repeated entries add up.
    if (kind != 0) {
      ++counts6_[c][position][6];
      if (map_ != nullptr) map_[BadBlockMapIndex(c, position, unit)] = 1;
    }
    AppendF(text_, flash_.ucPlanes == 1 ? "CH=%d  CE=%d  Block=0x%04X  ErrType=%d\r\n"
                                        : "CH=%d  CE=%d  BlockU=0x%04X  ErrType=%d\r\n",
            c, position, unit, type);
  }
}

void BadUnitTally::Finish(BadBlockCounts& counts) const {
  int seen[5] = {};
  // Kinds 0-4 are counted over the whole drive, and the loop below copies the same number into
  // every cell. Kind 5 is left for ParseDefectPages.
  for (int k = 0; k < 5; ++k) seen[k] = static_cast<int>(std::count(seen_[k], seen_[k] + kMapUnits, true));
  const int channels = std::min<int>(flash_.ucChannel, kMapChannels);
  for (int c = 0; c < channels; ++c) {
    for (int e = 0; e < std::min(positions_, kBadBlockPositions); ++e) {
      for (int k = 0; k < 5; ++k) counts[c][e][k] = seen[k];
      counts[c][e][6] = counts6_[c][e][6];
    }
  }
}

void ParseDefectPages(const FlashSetRecord& flash, const BYTE* defect, std::size_t size, BadBlockCounts& counts,
                      std::string& text) {
  text += kDashes40;
  text += "\r\nPhysical Bad Block\r\n";
  const std::size_t page = PageBytes(flash);
  const int channels = TableChannels(flash);
  const int positions = BadBlockPositions(flash);
  BYTE signature[16] = {};
  qx::WriteTableSignature(signature, kTableKindDefect, false);
  for (int c = 0; c < channels; ++c) {
    // A null table ends the walk with just the heading written, as does a first page that doesn't
    // fit in size.
    if (defect == nullptr || (c + 1) * page > size) break;
    DumpToRawFolder("defect.raw", defect, static_cast<std::uint32_t>(std::min<std::size_t>(size, 65'536)));
    const BYTE* p = defect + c * page;
    // The length test comes first so that memcmp stays within the page. A mismatch skips this
    // channel only.
    if (page < sizeof signature || std::memcmp(p, signature, sizeof signature) != 0) continue;
    int ce = 0;
    int planes[4] = {};
    // The CE number is a raw byte from the page, so it is checked before it is used as an index.
    auto set_kind5 = [&](int at, int value, bool add) {
      if (at < 0 || at >= positions) {
        DebugPrint("######### - defect table of channel %d: CE %d outside the counters, skipped\n", c, at);
        return;
      }
      counts[c][at][5] = add ? counts[c][at][5] + value : value;
    };
    // Books the plane tallies under the current CE and resets them. It also runs at the first CE
    // word, when the tallies are still zero and nothing is reported.
    auto close = [&](bool by_end) {
      if (flash.ucPlanes == 2) {
        if (planes[0] || planes[1]) {
          AppendF(text, "CH=%d  CE=%d  Bad Block number Plane 0=%d, Plane 1=%d\r\n", c, ce, planes[0], planes[1]);
          set_kind5(ce, planes[0] + planes[1], false);
        }
      } else if (flash.ucPlanes == 4) {
        if (planes[0] || planes[1] || planes[2] || planes[3]) {
          AppendF(text,
                  by_end ? "CH=%d  CE=%d  Bad Block number Plane 0=%d, Plane 1=%d, Plane 2=%d, Plane 3=%d\r\n"
                         : "CH=%d  CE=%d  Bad Block number Plane 0=%d, Plaen 1=%d, Plaen 2=%d, Plane 3=%d\r\n",
                  c, ce, planes[0], planes[1], planes[2], planes[3]);
          const int sum = planes[0] + planes[1] + planes[2] + planes[3];
          set_kind5(ce, sum, false);
          DebugPrint("C:%d B:%d FactoryEarlyBad = %d\n", c, ce, sum);
        }
      } else if (flash.ucPlanes == 1) {
        // CE numbers beyond the bank count fold back: with 4 banks, CE 5 counts under position 1.
        // Several CEs can thus share a cell, which is why this case adds while the others assign.
        const int at = flash.ucBankNum == 0 ? ce : (ce < flash.ucBankNum ? ce : ce % flash.ucBankNum);
        set_kind5(at, planes[0], true);
      }
      std::fill(planes, planes + 4, 0);
    };
    auto bad = [&](int plane, unsigned block) {
      AppendF(text, "CH=%d  CE=%d  Block=0x%04X\r\n", c, ce, block);
      ++planes[plane];
    };
    bool ended = false;
    // Records are 4 bytes: a word holding a block number or a tag, then a byte whose meaning
    // depends on it. Tags are tested first, or they would be taken for block numbers.
    for (std::size_t at = sizeof signature; at + 4 <= page; at += 4) {
      const WORD w = qx::GetWord(p + at);
      const BYTE f = p[at + 2];
      if (w == kTagDefectEnd) {
        close(true);
        ended = true;
        break;
      }
      if (w == kTagDefectCe) {
        // The old CE must be closed before ce changes, or its blocks would be booked under the new
        // one.
        close(false);
        ce = f;
        continue;
      }
      switch (flash.ucPlanes) {
        case 1:
          bad(0, w);
          break;
        case 2:
          // The low nibble names the bad plane. For w = 0x10, 0 reports block 0x21, 1 reports
          // 0x20, and other values report both.
          switch (f & 0x0F) {
            case 0:
              bad(1, w * 2u + 1);
              break;
            case 1:
              bad(0, w * 2u);
              break;
            default:
              bad(0, w * 2u);
              bad(1, w * 2u + 1);
          }
          break;
        case 4:
          for (int q = 0; q < 4; ++q) {
            // A clear bit marks a bad plane: w = 0x10 with f = 0x0A reports blocks 0x40 and 0x42.
            if ((f & (1u << q)) == 0) bad(q, w * 4u + q);
          }
          break;
        default:
          break;
      }
    }
    if (!ended) {
      DebugPrint("######### - defect table of channel %d has no end word\n", c);
      // Without this the blocks gathered since the last CE word would be missing from the counts.
      close(true);
    }
  }
}

int VP_GetBadBlockInfo(BYTE port, BYTE* buffer, std::size_t size, const SystemTableBuffers& tables, WORD* map,
                       BadBlockCounts& counts, int (&totals)[kBadBlockKinds], std::string& text) {
  if (!VP_ReadSystemTables(port, buffer, size, tables)) return 0;
  text += "ErrType 1 (Early Bad)\r\nErrType 2 (ECC Refresh)\r\nErrType 3 (ECC Over)\r\nErrType 4 (ECC Fail)\r\n"
          "ErrType 5 (Prog Fail)\r\nErrType 6 (Erase Fail)\r\n";
  // This exit leaves counts and totals untouched, so the caller has to pass them zeroed.
  if (!qx::KeepsBadUnitLists(qx::DriveFwSet(port))) return 1;
  const FlashSetRecord& flash = qx::DriveFlashSet(port);
  const int positions = BadBlockPositions(flash);
  BadUnitTally tally(flash, positions, map, text);
  if (!qx::WalkBadUnitLists(port, buffer, size, positions,
                            [&](int e, WORD unit, BYTE type, DWORD mask) { tally.Entry(e, unit, type, mask); })) {
    return 0;
  }
  // Has to follow the complete walk, because the distinct units are known only then.
  tally.Finish(counts);
  ParseDefectPages(flash, tables.defect, tables.defect ? kSystemTableBytes : 0, counts, text);
  text += kDashes40;
  text += "\r\nLater Bad\r\n";
  const int channels = std::min<int>(flash.ucChannel, kMapChannels);
  for (int k = 0; k < kBadBlockKinds; ++k) {
    totals[k] = 0;
    for (int c = 0; c < channels; ++c) {
      for (int e = 0; e < positions; ++e) totals[k] += counts[c][e][k];
    }
    DebugPrint("total[%d]=%d\n", k, totals[k]);
  }
  return 1;
}

std::string BadBlockSummaryText(const FlashSetRecord& flash, bool walked, const BadBlockCounts& counts,
                                const int (&totals)[kBadBlockKinds]) {
  const std::string dashes(70, '-');
  std::string text = dashes + "\n";
  text += flash.ucPlanes == 1 ? "    [Physical](Block)|             [System](Block)\n"
                              : "    [Physical](Block)|             [System](BlockU)\n";
  text += "CH/CE   Early Later  | Early Later EccOver ProgFail EraseFail EccFail\n";
  text += dashes + "\n";
  if (!walked) return text;
  const int channels = std::min<int>(flash.ucChannel, kMapChannels);
  const int positions = BadBlockPositions(flash);
  for (int e = 0; e < positions; ++e) {
    for (int c = 0; c < channels; ++c) {
      const int* k = counts[c][e];
      // The second Later column is the sum of kinds 1-4, and the four columns after it split that
      // sum in heading order, not kind order. Kinds 1-4 of 1, 0, 3 and 4 print as 8, then 4, 0, 1,
      // 3.
      AppendF(text, "%02d/%02d  %6d%6d   %6d%6d  %6d   %6d    %6d  %6d\n", c, e, k[5], k[6], k[0],
              k[1] + k[2] + k[3] + k[4], k[4], k[2], k[1], k[3]);
    }
  }
  text += dashes + "\n";
  const int* t = totals;
  AppendF(text, "SUM    %6d%6d   %6d%6d  %6d   %6d    %6d  %6d\n", t[5], t[6], t[0], t[1] + t[2] + t[3] + t[4], t[4],
          t[2], t[1], t[3]);
  if (flash.ucPlanes == 2) text += "(One BlockU equal to two NAND flash blocks)\n";
  if (flash.ucPlanes == 4) text += "(One BlockU equal to four NAND flash blocks)\n";
  return text;
}

BadBlockReport ParseBadBlockInfo(BYTE port, const SystemTableBuffers& tables, WORD* map) {
  BadBlockReport report;
  std::vector<BYTE> buffer(kSystemTableBytes);
  BadBlockCounts counts = {};
  int totals[kBadBlockKinds] = {};
  std::string text;
  report.walked = VP_GetBadBlockInfo(port, buffer.data(), buffer.size(), tables, map, counts, totals, text) == 1;
  report.summary = BadBlockSummaryText(qx::DriveFlashSet(port), report.walked, counts, totals);
  // A page with nothing to show says so instead of staying blank.
  report.detail = report.walked ? std::move(text) : std::string(kNoBadBlockInfoText);
  return report;
}

}  // namespace ellisk
