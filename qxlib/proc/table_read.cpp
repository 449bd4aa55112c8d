/*
 * Fetches one page per channel from a single loader block, trying one block after another until
 * one yields the complete set. Copy 0 of the loader block is tried on the existing dies before
 * copy 1, so the second copy is only a fallback. Each page takes a read command and then a status
 * query, and both must succeed. Pages land in the caller's buffer as they arrive, so after a false
 * return it may hold a partial set.
 */
#include "qxlib/proc/table_read.h"

#include <algorithm>
#include <vector>

#include "qxlib/base/instance.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/trace.h"
#include "qxlib/tables/table_pages.h"
#include "qxlib/transport/vendor_commands.h"

using qx::TableGeometry;

bool ReadTablePageFromLoaderBlock(BYTE port, WORD first_index, BYTE* pages) {
  const TableGeometry g = qx::CurrentTableGeometry();
  if (!g.usable || port >= kPortCount || pages == nullptr) return false;
  const auto& inst = AP_Instance[port];
  std::vector<BYTE> buffer(g.page_length);
  BYTE reply[512];
  for (int copy = 0; copy < 2; ++copy) {
    for (unsigned c = 0; c < g.channels; ++c) {
      for (unsigned k = 0; k < g.ce_count && k < 4; ++k) {
        // Single-die and multi-die drives keep their die maps in different tables, and with
        // several dies the position must also lie below the bank count.
        const bool absent = g.dies <= 1 ? AP_INIState.bOriDieMap[c][k] == 0xFF
                                        : (k >= g.banks || AP_INIState.bOriDieMapMultiLun[c][k] == 0xFF);
        if (absent) continue;
        const WORD block = inst.aLoaderBlockNo[c][k][copy];
        bool all = true;
        for (unsigned l = 0; l < g.channels; ++l) {
          // An index past the page-number table cannot be read from any block, so the set stays
          // incomplete.
          if (first_index + l >= kPageNoTableSize) {
            all = false;
            break;
          }
          std::fill(buffer.begin(), buffer.end(), BYTE{0});
          const WORD page = AP_FlashSet.wPageNoTable[first_index + l];
          if (VC_GDP_CmdPageRead(port, static_cast<BYTE>(c), static_cast<BYTE>(k), block, page, AP_FlashSet.ucLdpcMode, 1,
                                 0, buffer.data(), AP_FlashSet.bPageSector) != 1) {
            DebugPrint("Read C:%d B:%d Block:%d Page:%d Read Command Fail\n", c, k, block, page);
            all = false;
            continue;
          }
          BYTE status = 0;
          if (VC_GDP_CmdGetReturn(port, &status, reply) != 1) {
            DebugPrint("Read C:%d B:%d Block:%d Page:%d Sts Command Fail\n", c, k, block, page);
            all = false;
            continue;
          }
          // A completed read command does not prove the page was good; byte 1 of the status reply
          // must be 1.
          if (reply[1] != 1) {
            DebugPrint("Read C:%d B:%d Block:%d Page:%d Status Fail - (%d)\n", c, k, block, page, reply[1]);
            all = false;
            continue;
          }
          // The page just read is the one copied, whichever channel holds the loader block.
          std::copy(buffer.begin(), buffer.end(), pages + std::size_t{l} * g.page_length);
          DebugPrint("Read C:%d B:%d Block:%d Page:%d Success\n", c, k, block, page);
        }
        if (all) return true;
      }
    }
  }
  return false;
}
