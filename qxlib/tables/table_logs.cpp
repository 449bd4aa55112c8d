/*
 * Writes diagnostic text about block tables: a sorted dump of a scan list to its own file, and
 * maps of super-block state to the log held by the store. The dump names its file from mode, port,
 * serial number and local time, filters and orders the records by index, then prints them with a
 * count. The map printers walk the store's super blocks by channel, CE and plane, building a whole
 * row as a string before it is sent to the log. They change nothing in the store.
 */
#include "qxlib/tables/table_logs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <numeric>

#include "qxlib/tables/remap_select.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"

using qx::TableGeometry;

namespace qx {

// A null serial gives an empty field. Month is stored from 0, hence the + 1: prefix ERA, port 2,
// serial A/1 on 5 March at 09:07 gives log/ERA_2_A_1_03050907.log. Two calls within the same
// minute give the same name.
std::string TableLogName(const char* prefix, int port, const char* serial, const std::tm& when) {
  std::string clean;
  for (const char* p = serial; p != nullptr && *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool bad = c < 0x20 || c == 0x7F || std::strchr("/\\:*?\"<>|", c) != nullptr;
    clean += bad ? '_' : static_cast<char>(c);
  }
  char text[400];
  std::snprintf(text, sizeof(text), "log/%s_%d_%s_%02d%02d%02d%02d.log", prefix, port, clean.c_str(), when.tm_mon + 1,
                when.tm_mday, when.tm_hour, when.tm_min);
  return text;
}

std::tm LocalTimeNow() {
  static std::mutex mutex;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // std::localtime returns a pointer to storage shared by the process, so the result is copied out
  // while the lock is still held.
  std::lock_guard<std::mutex> lock(mutex);
  return *std::localtime(&now);
}

std::string TableLogPath(const char* prefix, BYTE port) {
  const auto& serial = AP_Instance[port].sSerialNum;
  // The length is bounded by the array size, so a serial number that fills the field without a
  // terminator is still read correctly.
  const std::string text(serial, BoundedStrLen(serial, sizeof(serial)));
  return AP_OtSet.sToolPath.str() + TableLogName(prefix, port, text.c_str(), LocalTimeNow());
}

}  // namespace qx

void DumpGdpList(BYTE port, const DWORD* list, DWORD mode) {
  if (AP_OtSet.DumpPftFile == 0) return;
  DebugPrint("PFT MODE=0x%X\n", mode);
  // The tests run in order, so the first matching bit wins: mode 0x21 gives ERA although the RDT
  // bit is set too.
  const char* prefix = (mode & 1) ? "ERA" : (mode & 0x20) ? "RDT" : (mode & 4) ? "L2E" : "FAC";
  const std::string path = qx::TableLogPath(prefix, port);
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    DebugPrint("1. Create File Fail. errno=%d\n", errno);
    return;
  }
  DebugPrint("===[%d] Original GDP List===\n", port);
  const TableGeometry g = qx::CurrentTableGeometry();
  const std::size_t n = qx::ScanListLength(list);
  // Listed by block unit, then channel, then CE index 0..3, list order within one key.
  auto key = [&](DWORD r) -> std::uint32_t {
    const unsigned ce = qx::ScanBank(r) + qx::ScanDie(r) * g.banks;
    return std::uint32_t{qx::ScanBlockUnit(r)} << 8 | qx::ScanChannel(r) << 3 | std::min(ce, 7u);
  };
  // Indexes are sorted instead of records, so the caller's list stays untouched. COUNT is the
  // number of records that pass the filter, which can be less than n.
  std::vector<std::uint32_t> order;
  for (std::size_t i = 0; i < n; ++i) {
    const DWORD r = list[i];
    if (qx::ScanBank(r) + qx::ScanDie(r) * g.banks >= 4 || qx::ScanBlockUnit(r) >= g.scan_range) continue;
    order.push_back(static_cast<std::uint32_t>(i));
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return key(list[a]) < key(list[b]); });
  for (std::uint32_t i : order) std::fprintf(file, "%08X\n", list[i]);
  std::fprintf(file, "\nCOUNT=%d\n", static_cast<int>(order.size()));
  std::fclose(file);
}

namespace {

// The text goes through "%s", so a percent sign in it is not read as a format.
void Emit(_VectorInfo& store, const std::string& text) { DebugPrintToLog(store.pLog, "%s", text.c_str()); }

char RemapLetter(BYTE state) {
  switch (state) {
    case 1: return '-';
    case 2: return 'm';
    case 4: return 'v';
    case 5: return 'M';
    case 6: return 'V';
    case 7: return 'c';
    case 12: return 'F';
    default: return 'x';
  }
}

// With letters off, any nonzero state prints as '-', so remapped planes look the same as good
// ones; the letters tell them apart.
void PrintMapRows(_VectorInfo& store, bool letters) {
  const TableGeometry g = qx::CurrentTableGeometry();
  PrintStateMapHeader(store);
  char head[40];
  for (const auto& e : store.vSuperBlock) {
    if (g.super_die)
      std::snprintf(head, sizeof(head), "U#%04X (%3d,%3d)| ", e.wBlockUnit, e.wBadCountL0, e.wBadCountL1);
    else
      std::snprintf(head, sizeof(head), "U#%04X (%3d)| ", e.wBlockUnit, e.wBadCount);
    std::string line = head;
    for (unsigned ch = 0; ch < g.channels; ++ch)
      for (unsigned ce = 0; ce < g.ce_count; ++ce) {
        line += ' ';
        for (unsigned p = 0; p < g.planes; ++p) {
          const BYTE s = e.aState[ch][ce][p];
          line += letters ? RemapLetter(s) : (s == 0 ? 'x' : '-');
        }
      }
    line += '\n';
    Emit(store, line);
  }
}

}  // namespace

void PrintStateMapHeader(_VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  // Each CE takes planes + 1 characters, as in the rows. The 15-character label puts the channel
  // digit above the first plane of a row that has a single bad count.
  std::string line = "Channel        ";
  for (unsigned ch = 0; ch < g.channels; ++ch) {
    line += std::to_string(ch);
    for (unsigned ce = 0; ce < g.ce_count; ++ce) {
      line.append(g.planes, ' ');
      if (ce > 0) line += ' ';
    }
  }
  line += "\nBank         ";
  char hex[12];
  for (unsigned ch = 0; ch < g.channels; ++ch)
    for (unsigned ce = 0; ce < g.ce_count; ++ce) {
      line.append(g.planes, ' ');
      std::snprintf(hex, sizeof(hex), "%X", ce);
      line += hex;
    }
  line += '\n';
  Emit(store, line);
}

void PrintStateMap(_VectorInfo& store) { PrintMapRows(store, false); }

void PrintRemapStateMap(_VectorInfo& store) { PrintMapRows(store, true); }

void PrintDetailStateMap(_VectorInfo& store) {
  const TableGeometry g = qx::CurrentTableGeometry();
  DebugPrintToLog(store.pLog, "\n================Detail===============\n");
  char text[40];
  for (unsigned ch = 0; ch < g.channels; ++ch)
    for (unsigned ce = 0; ce < g.ce_count; ++ce) {
      DebugPrintToLog(store.pLog, "\nC:%d B:%d\n", ch, ce);
      for (const auto& e : store.vSuperBlock) {
        std::snprintf(text, sizeof(text), "U#%04X | ", e.wBlockUnit);
        std::string line = text;
        for (unsigned p = 0; p < g.planes; ++p) {
          // Cells are nine characters wide, so the planes line up down the rows.
          switch (e.aState[ch][ce][p]) {
            case 0: line += "xxxx     "; break;
            case 1: line += "----     "; break;
            case 2:
              std::snprintf(text, sizeof(text), "%04X     ",
                            FindRemapGoodBlock(static_cast<BYTE>(ch), static_cast<BYTE>(ce), static_cast<BYTE>(p),
                                               e.wBlockUnit, store));
              line += text;
              break;
            case 4: {
              // Virtual remaps are kept per CE, not per plane, under the number block unit *
              // planes + plane. With 4 planes, a result of 82 is split back into block unit 20 and
              // plane 2, printed as 0014(2).
              const unsigned good = FindVirtualRemapGoodBlock(static_cast<BYTE>(ch), static_cast<BYTE>(ce),
                                                              static_cast<WORD>(e.wBlockUnit * g.planes + p), store);
              std::snprintf(text, sizeof(text), "%04X(%d)  ", good / g.planes, good % g.planes);
              line += text;
              break;
            }
            case 5: line += "mmmm     "; break;
            case 6: line += "vvvv     "; break;
            case 7: line += "cccc     "; break;
            default: break;
          }
        }
        line += '\n';
        Emit(store, line);
      }
    }
}
