// The Bad Block Info tab: the system-table pages of the drive's loader block, the walk of the
// firmware's bad-unit lists and of the defect-table pages, the drive's bad-block map, and the
// summary table. Geometry and firmware identity are the drive's own (qx::DriveFlashSet /
// qx::DriveFwSet of its drive index), so walks of several drives never share them.
#pragma once

#include <cstddef>
#include <string>

#include "qxlib/base/parameter_records.h"

namespace ellisk {

inline constexpr int kMapChannels = 8;
inline constexpr int kMapPositions = 8;
inline constexpr int kMapUnits = 4096;
inline constexpr std::size_t kBadBlockMapEntries = std::size_t{kMapChannels} * kMapPositions * kMapUnits;
inline constexpr int kBadBlockKinds = 7;
inline constexpr int kBadBlockPositions = 8;  // CE positions of the counters
inline constexpr std::size_t kSystemTableBytes = 262'144;

// The bad-block map: 16-bit entries [channel][CE position][block unit] of kBadBlockMapEntries.
inline std::size_t BadBlockMapIndex(int channel, int position, int unit) {
  return (std::size_t(channel) * kMapPositions + std::size_t(position)) * kMapUnits + std::size_t(unit);
}
void ClearBadBlockMap(WORD* map);

// The drive's four table-page buffers (each kSystemTableBytes; channel c's page at c x page
// length).
struct SystemTableBuffers {
  BYTE* defect = nullptr;
  BYTE* early = nullptr;
  BYTE* remap = nullptr;
  BYTE* vremap = nullptr;
};

// [channel][CE position][kind]; kinds 0-4 from the bad-unit lists, 5 from the defect table, 6
// the units of kinds 1-4 per channel and CE position.
using BadBlockCounts = int[kMapChannels][kBadBlockPositions][kBadBlockKinds];

// CE positions the drive's lists and table cover: banks x dies per CE, at most 8.
int BadBlockPositions(const FlashSetRecord& flash);

// Finds the loader block whose page 0 is an information page and copies the defect, early,
// remap and virtual-remap page of every channel into the buffers. A page that cannot be read
// leaves its slot zeroed. False, with no buffer touched, when no block qualifies.
bool VP_ReadSystemTables(BYTE port, BYTE* buffer, std::size_t size, const SystemTableBuffers& tables);

// Tallies bad-unit entries: detail lines, map marks, kinds seen per unit, per-cell counts.
class BadUnitTally {
 public:
  BadUnitTally(const FlashSetRecord& flash, int positions, WORD* map, std::string& text);
  void Entry(int position, WORD unit, BYTE type, DWORD mask);
  // Kinds 0-4 of every cell: the number of distinct units seen with that kind.
  void Finish(BadBlockCounts& counts) const;

 private:
  const FlashSetRecord& flash_;
  int positions_;
  WORD* map_;
  std::string& text_;
  BadBlockCounts counts6_ = {};
  bool seen_[5][kMapUnits] = {};
};

// The physical section: walks the defect-table page of every channel (channel c's page at
// c x page length of the buffer), appending lines and setting kind 5 of the counts.
void ParseDefectPages(const FlashSetRecord& flash, const BYTE* defect, std::size_t size, BadBlockCounts& counts,
                      std::string& text);

// The whole walk: 1 when done (also for a controller without bad-unit lists, whose counts stay
// zero), 0 when the tables or a list cannot be read.
int VP_GetBadBlockInfo(BYTE port, BYTE* buffer, std::size_t size, const SystemTableBuffers& tables, WORD* map,
                       BadBlockCounts& counts, int (&totals)[kBadBlockKinds], std::string& text);

// Summary table; rows only when walked.
std::string BadBlockSummaryText(const FlashSetRecord& flash, bool walked, const BadBlockCounts& counts,
                                const int (&totals)[kBadBlockKinds]);

// The detail memo of a drive whose bad-block information could not be read.
inline constexpr const char* kNoBadBlockInfoText = "No bad block information could be read from this drive.";

struct BadBlockReport {
  bool walked = false;
  std::string summary;
  std::string detail;
  // Body of the "Bad Block Info" section.
  std::string Section() const { return summary + "\r\n" + detail; }
};

// The worker's bad-block step for one drive index.
BadBlockReport ParseBadBlockInfo(BYTE port, const SystemTableBuffers& tables, WORD* map);

}  // namespace ellisk
