/*
 * Loads the catalogue of NAND flash types from an INI file into global tables that other code
 * reads by index. LoadFlashList takes the vendor names first, then walks one section per vendor
 * and cuts each entry line into tokens; the two field readers share a cursor and a count of
 * consumed characters that pass from call to call. The entries of all vendors lie one after
 * another in FlashList, and VendorBounds marks where each vendor's run starts. An entry that
 * FlashEntryProblem rejects is traced but still stored, so code that derives values from an entry
 * has to ask again.
 */
#include "qxlib/config/flash_list.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "qxlib/config/profile_ini.h"
#include "qxlib/base/trace.h"

FlashListEntry FlashList[kMaxFlashEntries];
TextField<20> FlashVendorName[kMaxFlashVendors];
// Two vendors with 3 and 2 entries give 0, 3, 5: the slot after the last vendor holds the total,
// unless all 50 slots are taken by vendors.
int VendorBounds[kMaxFlashVendors];
std::string sFlashIniVer;

namespace {

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal within the signed 32-bit range, or "0x" with one to eight hexadecimal digits.
bool ConvertNumber(const char* token, DWORD& value) {
  if (token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    const char* digits = token + 2;
    const std::size_t length = std::strlen(digits);
    // Eight digits fill the 32 bits exactly, so the shifts below cannot push one out. Leading
    // zeros count toward the eight.
    if (length == 0 || length > 8) return false;
    DWORD result = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
      const int digit = HexDigit(*p);
      if (digit < 0) return false;
      result = (result << 4) | DWORD(digit);
    }
    value = result;
    return true;
  }
  std::uint64_t result = 0;
  for (const char* p = token; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    result = result * 10 + std::uint64_t(*p - '0');
    // Testing after each digit keeps the 64-bit sum far from wrapping, however long the token is.
    if (result > 0x7FFFFFFFu) return false;
  }
  value = DWORD(result);
  return true;
}

// Cuts one entry line into `entry`; false when a token is missing or malformed.
bool ParseEntryLine(const char* line, FlashListEntry& entry) {
  const char* cursor = line;
  int consumed = 0;
  char text[32];
  // The 32-byte buffer sets the limit for both names: one of 32 characters or more makes the whole
  // line malformed.
  if (!ReadFlashListText(cursor, consumed, text, sizeof text)) return false;
  entry.FlashUniName = text;
  if (!ReadFlashListText(cursor, consumed, text, sizeof text)) return false;
  entry.sFlashFullName = text;

  // These 23 numbers and the two names make up the 25 tokens of a line; whatever follows them is
  // ignored.
  DWORD numbers[23];
  for (DWORD& number : numbers) {
    if (!ReadFlashListNumber(cursor, consumed, number)) return false;
  }
  int i = 0;
  // The assignments follow the token order of the line, so a new field needs the same position
  // here and in the file, and a larger array above. A number too wide for its field is cut: 70000
  // blocks would be stored as 4464.
  entry.ucFlashVendor = BYTE(numbers[i++]);
  entry.ucFlashType = BYTE(numbers[i++]);
  entry.ucCE = WORD(numbers[i++]);
  entry.wBlocks = WORD(numbers[i++]);
  entry.wPages = WORD(numbers[i++]);
  entry.wPageSize = WORD(numbers[i++]);
  entry.ucDiePerCE = BYTE(numbers[i++]);
  entry.ucLdpcMode = BYTE(numbers[i++]);
  for (BYTE& id : entry.abFlashId) id = BYTE(numbers[i++]);
  entry.wExtendBlockUnit = WORD(numbers[i++]);
  entry.wBlockUnitBase = WORD(numbers[i++]);
  entry.ucTableType = BYTE(numbers[i++]);
  entry.ucInterfaceType = BYTE(numbers[i++]);
  entry.ucPlanes = BYTE(numbers[i++]);
  entry.dwFlashAttr = numbers[i++];
  entry.ucNandMemCode = BYTE(numbers[i++]);
  entry.wSpareByte = WORD(numbers[i++]);
  entry.wTimingClass = WORD(numbers[i++]);
  return true;
}

std::string Format(const char* format, int value) {
  char name[16];
  std::snprintf(name, sizeof name, format, value);
  return name;
}

}  // namespace

bool ReadNextToken(const char* text, char* token, int token_size, int& consumed) {
  int pos = 0;
  while (IsSpace(text[pos])) ++pos;
  int length = 0;
  // Any other character ends the token without being skipped: "12-34" yields 12, and the next read
  // stops at the hyphen with an empty token, which fails the line.
  while (IsAlnum(text[pos])) {
    // The added 1 keeps room for the terminator. After this failure consumed points into the
    // middle of the run, so reading must not go on from there.
    if (length + 1 >= token_size) {  // the run does not fit the token
      token[0] = '\0';
      consumed = pos;
      return false;
    }
    token[length++] = text[pos++];
  }
  token[length] = '\0';
  consumed = pos;
  return length != 0;
}

bool ReadFlashListText(const char*& cursor, int& consumed, char* field, int field_size) {
  // The step over the previous token is made here, not after the read, so consumed must be 0
  // before the first read of a line and must stay paired with its cursor.
  cursor += consumed;
  return ReadNextToken(cursor, field, field_size, consumed);
}

bool ReadFlashListNumber(const char*& cursor, int& consumed, DWORD& value) {
  cursor += consumed;
  char token[kFlashListLineSize];
  if (!ReadNextToken(cursor, token, sizeof token, consumed)) return false;
  if (!ConvertNumber(token, value)) {
    DebugPrint("Flash list: \"%s\" is no number\n", token);
    return false;
  }
  return true;
}

bool LoadFlashList(const std::string& path, int& vendor_count, int& entry_count) {
  const qx::ProfileIni ini(path);
  // Set before anything is checked, so the version text changes even when the load fails.
  sFlashIniVer = ini.ReadString("Version", "FlashIniVer", "N/A");

  std::vector<std::string> vendors;
  for (int i = 0;; ++i) {
    std::string name = ini.ReadString("Vendor", Format("Name%2.2d", i), "No");
    if (name == "No") break;
    if (i >= kMaxFlashVendors || name.size() >= 20) {
      DebugPrint("Flash list %s: vendor %d (%s) exceeds the table (50 vendors of 19 characters)\n", path.c_str(), i,
                 name.c_str());
      return false;
    }
    vendors.push_back(std::move(name));
  }
  // Only now, with all names accepted, is the old table given up.
  for (auto& vendor : FlashVendorName) vendor.clear();
  for (std::size_t i = 0; i < vendors.size(); ++i) FlashVendorName[i] = vendors[i];
  vendor_count = int(vendors.size());
  if (vendors.empty()) return false;

  for (auto& entry : FlashList) entry = FlashListEntry{};
  for (int& bound : VendorBounds) bound = 0;

  int n = 0;
  bool failed = false;
  for (std::size_t j = 0; j < vendors.size() && !failed; ++j) {
    for (int i = 0;; ++i) {
      const std::string line = ini.ReadString(vendors[j], Format("Name%3.3d", i), "No");
      if (line == "No") break;
      const char* problem = nullptr;
      FlashListEntry entry;
      // The order of the tests matters: the first keeps the store below inside FlashList, the
      // second bounds the line before it is cut into tokens.
      if (n >= kMaxFlashEntries) {
        problem = "more than 500 entries";
      } else if (line.size() >= std::size_t(kFlashListLineSize)) {
        problem = "line longer than 255 characters";
      } else if (!ParseEntryLine(line.c_str(), entry)) {
        problem = "short or malformed line";
      }
      if (problem != nullptr) {
        DebugPrint("Flash list %s: [%s] Name%3.3d: %s\n", path.c_str(), vendors[j].c_str(), i, problem);
        failed = true;
        break;
      }
      const std::string unusable = FlashEntryProblem(entry);
      if (!unusable.empty()) {
        DebugPrint("Flash list %s: %s cannot be used: %s\n", path.c_str(), entry.FlashUniName.c_str(),
                   unusable.c_str());
      }
      // Unusable entries are stored too, which keeps the index of each later entry equal to its
      // place in the file.
      FlashList[n++] = entry;
    }
    if (!failed && j + 1 < std::size_t(kMaxFlashVendors)) VendorBounds[j + 1] = n;
  }
  entry_count = n;
  return !failed;
}

int FindFlashByUniName(const FlashListEntry* table, int count, const char* name) {
  for (int i = 0; i < count; ++i) {
    if (!table[i].FlashUniName.empty() && table[i].FlashUniName == name) return i;
  }
  DebugPrint("Flash type \"%s\" is not in the flash list; the first entry is used\n", name);
  // A match at index 0 returns the same value, so the trace line is the only sign of a missing
  // name.
  return 0;
}

int FloorPowerOfTwo(int value) {
  for (int k = 1; k <= 15; ++k) {
    // The first power above the value ends the search, and the one before it is returned: 100
    // stops at 128 and gives 64.
    if ((1 << k) > value) return 1 << (k - 1);
  }
  return value;
}

std::string FlashEntryProblem(const FlashListEntry& entry) {
  if (entry.ucPlanes == 0) return "no planes";
  if (entry.ucDiePerCE == 0) return "no dies per CE";
  if (entry.wBlocks == 0) return "no blocks";
  if (entry.wPages == 0) return "no pages";
  // With this test and the zero tests above, blocks per die is at least 1 and no division by
  // planes or dies meets a zero.
  if (entry.wBlocks < entry.ucDiePerCE) return "fewer blocks than dies per CE";
  // These are the vendors whose page count QX_UpdateGlobalParameter divides by 3 or 4 before
  // taking the shift; the minimum page counts keep that quotient at 1 or more. Both vendor lists
  // have to change together.
  const bool divided_vendor = entry.ucFlashVendor == 2 || entry.ucFlashVendor == 3 || entry.ucFlashVendor == 5;
  if (divided_vendor && entry.ucFlashType == 2 && entry.wPages < 3) return "too few pages per block";
  if (divided_vendor && entry.ucFlashType == 3 && entry.wPages < 4) return "too few pages per block";
  if (entry.FlashUniName.size() > 9) return "unique name longer than 9 characters";
  return {};
}

void ResetFlashList() {
  for (auto& entry : FlashList) entry = FlashListEntry{};
  for (auto& vendor : FlashVendorName) vendor.clear();
  for (int& bound : VendorBounds) bound = 0;
  sFlashIniVer.clear();
}
