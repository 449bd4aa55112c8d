/*
 * Maps error codes to the texts shown for them and keeps, per port, who holds it. The text
 * functions use the code directly as an index into one constant table, after replacing a code
 * outside it with 0. The lookup by step name goes the other way and searches part of that table.
 * The holder names change at run time and are reached only through a setter and a getter that
 * share one mutex.
 */
#include "station/core/error_codes.h"

#include <cstdio>
#include <cstring>
#include <mutex>

// A row's position must equal its first number, because readers index by code and do not search
// for it. Inserting a row in the middle would shift the texts of all codes after it. Short codes
// are not unique (J00 stands at 11 and 30), so a short code cannot be turned back into a row.
const ErrorCodeRow ErrorCodeTable[kErrorCodeRows] = {
    {0, "", "No Error", "", ""},
    {1, "M00", "Flash Module Fail", "Flash Module", "Module\t"},
    {2, "A01", "Rebuild Bad Block Fail", "Rebuild Bad Block", "RebuildBB\t"},
    {3, "A00", "Bus Interface Fail", "Bus Interface", "Bus\t"},
    {4, "B00", "Flash Interface Fail", "Flash Interface", "Flash\t"},
    {5, "H00", "Dram Test Fail", "Dram Test", "Dram\t"},
    {6, "H01", "Erase Blocks Fail", "Erase Blocks", "E_B\t"},
    {7, "C00", "Pre-Format Fail", "Preformat", "PF\t"},
    {8, "D00", "Download FW Fail", "Download", "DL\t"},
    {9, "U00", "Upload Firmware Fail", "Upload", "UP\t"},
    {10, "E00", "R/W Test Fail", "R/W Test", "R/W\t"},
    {11, "J00", "Check Tables Fail", "Check Tables", "Table\t"},
    {12, "S01", "SortingSATALine Fail", "Sort Connection Mode", ""},
    {13, "S02", "Check RDT FW Fail", "Check RDT FW", ""},
    {14, "W00", "Write PPID Fail", "Write PPID", "Write PPID\t"},
    {15, "J02", "Set Max LBA Fail", "Set Max LBA", "Set Max LBA\t"},
    {16, "F00", "Disk Format Fail", "Disk Format", "Format\t"},
    {17, "Q09", "Check Temperature Fail", "Check Temperature", "CheckTemper\t"},
    {18, "Q00", "Model Number Fail", "Model Number", "Model\t"},
    {19, "Q01", "Firmware Ver Fail", "Firmware Version", "FMVer\t"},
    {20, "Q02", "Vendor Name Fail", "Vendor Name", "VName\t"},
    {21, "Q03", "Product Name Fail", "Product Name", "PName\t"},
    {22, "Q04", "IDEMA Capacity Fail", "IDEMA Capacity Check", "Capa\t"},
    {23, "Q05", "Serial Number Fail", "Serial Number Check", "SN\t"},
    {24, "Q06", "LBA Capacity Fail", "LBA Capacity Check", "CapaLBA\t"},
    {25, "E02", "Partial R/W Fail", "R/W Test (Partial)", "PRWTest\t"},
    {26, "E04", "Percentage R/W Fail", "R/W Test (Percentage)", "PERRWTest\t"},
    {27, "E05", "Full Write Fail", "Write Test (Full)", "FWTest\t"},
    {28, "E01", "Full R/W Fail", "R/W Test (Full)", "FRWTest\t"},
    {29, "G00", "Erase All Data Fail", "EraseAllData", "Erase\t"},
    {30, "J00", "QC Check Tables Fail", "QC Check Tables", "QC Check Table\t"},
    {31, "Q10", "Check SATA3 Speed Fail", "Check SATA3 Speed", "SATA3 Speed\t"},
    {32, "Q11", "Check PPID Fail", "Check PPID", "Check PPID\t"},
    {33, "Q12", "Zero Value Test Fail", "Zero Value Test", "Zero Test\t"},
    {34, "W01", "Modify Device Info Fail", "Modify Device Info", "DevInfo\t"},
    {35, "Q13", "MP Setting Fail", "Check MP Setting", "MPSetting\t"},
    {36, "", "", "", ""},
    {37, "K00", "Get Loader Block Fail", "Get Loader Block", ""},
    {38, "T00", "Timeout", "", ""},
    {39, "E03", "Random Read Fail", "", ""},
    {40, "J01", "Bad block is over", "", ""},
    {41, "Q07", "Folder Check Fail", "", ""},
    {42, "Q08", "File R/W Fail", "", ""},
    {43, "C01", "", "", ""},
    {44, "C02", "", "", ""},
    {45, "C03", "Over defect ratio", "", ""},
    {46, "C04", "", "", ""},
    {47, "C05", "", "", ""},
    {48, "C06", "", "", ""},
    {49, "C07", "Try Remap Fail", "", ""},
    {50, "C08", "", "", ""},
    {51, "B01", "", "", ""},
    {52, "B02", "", "", ""},
    {53, "B03", "", "", ""},
    {54, "B04", "", "", ""},
    {55, "B05", "", "", ""},
    {56, "B06", "", "", ""},
    {57, "B07", "", "", ""},
    {58, "B08", "", "", ""},
    {59, "B09", "", "", ""},
    {60, "B10", "", "", ""},
    {61, "B11", "", "", ""},
    {62, "B12", "Dram 1 Test Fail", "Dram 1 Test", ""},
    {63, "B13", "Dram 2 Test Fail", "Dram 2 Test", ""},
    {64, "B14", "Dram both Test Fail", "Dram both Test", ""},
    {65, "P00", "Check Chip Fail", "Check Chip", ""},
    {66, "P01", "Get Erase Count Fail", "Get Erase Count", ""},
    {67, "P03", "Check RDT Result Fail", "Check RDT Result", ""},
    {68, "P04", "Check SN Length Fail", "Check SN Length", ""},
    {69, "P05", "BB/plane Over Spec Fail", "BB/plane Over Spec", ""},
    {70, "P07", "ECC Fail Happen Fail", "ECC Fail Happen", ""},
    {71, "P08", "Thermal Value Fail", "Check Thermal", ""},
    {72, "P09", "Check RDT Serial Fail", "Check RDT Serial", ""},
    {73, "P10", "Get Smart Info Fail", "Get Smart Info", ""},
    {74, "P11", "RDT Log Dump Fail", "RDT Log Dump", ""},
    {75, "P12", "RDT Log Result Fail", "RDT Log Result", ""},
    {76, "P13", "RDT DRAM SCREEN Fail", "Check RDT DRAM SCREEN", ""},
    {77, "P20", "RDT Get Defect Fail", "Read RDT Defect table", ""},
    {78, "P14", "Check LTS Result Fail", "Check LTS Result", ""},
    {79, "P15", "LTS DRAM Fail", "Check LTS DRAM", ""},
    {80, "P16", "LTS NAND SCREEN Fail", "Check LTS NAND SCREEN", ""},
    {81, "P18", "Jump To Loader Fail", "Jump To Loader", ""},
    {82, "P19", "Check PPID Length Fail", "Check PPID Length", ""},
    {83, "P22", "Program Fail Over Spec", "Program Over Spec", ""},
    {84, "P23", "Erase Fail Over Spec", "Erase Over Spec", ""},
    {85, "P21", "Get RDT SN WWN Fail", "Get RDT SN WWN", ""},
    {86, "M01", "Check Pair-Page fail", "Check Pair-Page", ""},
    {87, "M03", "Check Pair-Page fail", "Check Pair-Page", ""},
    {88, "B15", "Flash Interface Fail", "Flash Interface", ""},
    {89, "P24", "Sorting Result Fail", "Sorting Result", ""},
    {90, "P29", "Factory Bad Over Spec", "Factory Bad Over Spec", ""},
    {91, "P30", "Don't ReInherit Sorting", "ReInherit Sorting", ""},
    {92, "P31", "Inherit SN Fail", "Inherit SN", ""},
    {93, "P32", "Check Max SN Fail", "Check Max SN", ""},
    {94, "P33", "Mount SN Time Fail", "Mount SN Time", ""},
    {95, "P34", "Check GPIO Fail", "Check GPIO", ""},
    {96, "P35", "Check Calibration Fail", "Check Calibration", ""},
    {97, "S00", "Stop", "", ""},
};

// Each entry is null until something is stored. The atomic covers the pointer alone, not the
// characters behind it, so a stored text must outlive its readers, as a string literal does.
std::atomic<const char*> g_PortPrepareFailure[kPortCount];

namespace {
// Guards every access to the names below: a std::string may not be read while another thread
// assigns it.
std::mutex g_held_by_mutex;
std::string g_held_by[kPortCount];
}  // namespace

// Replaces whatever holder was recorded before, without comparing the two. An empty holder puts
// the port back to its initial state, and a port out of range is ignored.
void SetPortHeldBy(int port, const std::string& holder) {
  if (port < 0 || port >= kPortCount) return;
  std::lock_guard<std::mutex> lock(g_held_by_mutex);
  g_held_by[port] = holder;
}

// Returns a copy, made while the lock is still held; a reference would let the caller read the
// string while it changes. An empty result means no holder is recorded or the port is out of
// range.
std::string PortHeldBy(int port) {
  if (port < 0 || port >= kPortCount) return {};
  std::lock_guard<std::mutex> lock(g_held_by_mutex);
  return g_held_by[port];
}

// Built as a std::string, so a long holder name is not cut. Code 7 with holder X gives "(C00) Held
// by X".
std::string HeldDisplayText(int code, const std::string& holder) {
  if (code < 0 || code >= kErrorCodeRows) code = 0;
  return std::string("(") + ErrorCodeTable[code].sShortCode + ") Held by " + holder;
}

// The order follows the state plus one: -1 is Fail, 0 is the dashes, 1 is Pass. Each entry has 8
// bytes including its terminator.
const char StepStateText[3][8] = {"Fail", "----", "Pass"};

const char* StepStateWord(int state) {
  // Any other state reads as the dashes, which also keeps the index below within 0 to 2.
  if (state < -1 || state > 1) return StepStateText[1];
  return StepStateText[state + 1];
}

// Compares whole names, case included, over the step codes only, both ends included. If a name
// occurs twice in that range, the lower code wins. The -1 for an unknown name must be checked
// before the result is used as a table index.
int ErrorCodeOfStepName(const std::string& text) {
  for (int code = kFirstStepCode; code <= kLastStepCode; ++code) {
    if (text == ErrorCodeTable[code].sStepName) return code;
  }
  return -1;
}

// Builds the text from the step name, not from the table's own failure message: code 7 gives
// "(C00) Preformat Fail", although its row also holds "Pre-Format Fail".
std::string ErrorDisplayText(int code) {
  if (code < 0 || code >= kErrorCodeRows) code = 0;
  const ErrorCodeRow& row = ErrorCodeTable[code];
  // snprintf cuts a text that would not fit instead of writing past the buffer; the step names in
  // the table are far shorter than that. The return copies the buffer into a string.
  char text[96];
  // A stop is not the failure of a step, so its text carries neither a step name nor the word
  // Fail.
  if (code == kCodeStop) {
    std::snprintf(text, sizeof text, "(%s) Stop", row.sShortCode);
  } else {
    std::snprintf(text, sizeof text, "(%s) %s Fail", row.sShortCode, row.sStepName);
  }
  return text;
}

// Keeps the short code of the step but replaces its name and Fail with the shared no-answer text,
// so code 7 starts with "(C00) ".
std::string NoAnswerDisplayText(int code) {
  if (code < 0 || code >= kErrorCodeRows) code = 0;
  return std::string("(") + ErrorCodeTable[code].sShortCode + ") " + kNoAnswerText;
}
