// The flash list: the catalogue of NAND flash types, one profile-style INI file ("Flash.ini" by
// default). Section [Version] key FlashIniVer; section [Vendor] keys Name00, Name01 ... naming
// one section per vendor; each vendor section holds keys Name000, Name001 ... whose values are
// entry lines of 25 tokens (letters and digits) separated by white space. A list ends at the
// first key that is missing or whose value is "No".
#pragma once

#include <string>

#include "qxlib/base/settings_records.h"

inline constexpr int kMaxFlashVendors = 50;
inline constexpr int kMaxFlashEntries = 500;
inline constexpr int kFlashListLineSize = 256;  // an entry line holds at most 255 characters

// One flash type, the tokens of its line in order (a number wider than its field keeps the
// low bytes).
struct FlashListEntry {
  TextField<32> HeadText;  // left empty by the reader
  TextField<32> FlashUniName;
  TextField<32> sFlashFullName;
  BYTE ucFlashVendor = 0;
  BYTE ucFlashType = 0;
  WORD ucCE = 0;
  WORD wBlocks = 0;
  WORD wPages = 0;
  WORD wPageSize = 0;
  BYTE ucDiePerCE = 0;
  BYTE ucLdpcMode = 0;
  BYTE abFlashId[6] = {};
  WORD wExtendBlockUnit = 0;
  WORD wBlockUnitBase = 0;
  BYTE ucTableType = 0;
  BYTE ucInterfaceType = 0;
  BYTE ucPlanes = 0;
  DWORD dwFlashAttr = 0;
  BYTE ucNandMemCode = 0;
  WORD wSpareByte = 0;
  WORD wTimingClass = 0;
};

extern FlashListEntry FlashList[kMaxFlashEntries];
extern TextField<20> FlashVendorName[kMaxFlashVendors];
// Entry v: index of the first FlashList entry of vendor v; entry 0 is always 0.
extern int VendorBounds[kMaxFlashVendors];
// FlashIniVer of the list loaded last.
extern std::string sFlashIniVer;

// Reads the flash list at `path`. vendor_count and entry_count receive the numbers read. False
// when the list names no vendor (the table stays as it was), when a vendor name is longer than
// 19 characters or there are more than 50 vendors (the table stays as it was), or when an entry
// line is short or malformed, longer than 255 characters, holds a name longer than 31
// characters, or would be entry 501: the entries before it stay (entry_count says how many).
bool LoadFlashList(const std::string& path, int& vendor_count, int& entry_count);

// Index of the first of the first `count` entries whose unique name equals `name` exactly.
// Entries without a name never match. 0 (with a trace line) when none does.
int FindFlashByUniName(const FlashListEntry* table, int count, const char* name);

// Skips white space, then copies the run of letters and digits that follows into `token`
// (at most token_size - 1 characters; a longer run fails). `consumed` receives the characters
// consumed. True when the token is not empty.
bool ReadNextToken(const char* text, char* token, int token_size, int& consumed);
// Advance `cursor` by the previous `consumed`, read the next token and store it as text / as a
// converted number (decimal, or hexadecimal after 0x). The number read fails for a token that
// is no number or does not fit 32 bits.
bool ReadFlashListText(const char*& cursor, int& consumed, char* field, int field_size);
bool ReadFlashListNumber(const char*& cursor, int& consumed, DWORD& value);

// The largest power of two 1, 2, 4 ... 16384 not above value (1 below 2); values of 32768 and
// more are returned unchanged.
int FloorPowerOfTwo(int value);

// Why the derivation cannot use an entry (zero planes, dies per CE, blocks or pages; fewer
// blocks than dies per CE; too few pages for the page-shift rule; a unique name longer than the
// 9 characters FlashUniName holds); empty when it can.
std::string FlashEntryProblem(const FlashListEntry& entry);

// Empties the flash table, the vendor names, the bounds and the version text (tests).
void ResetFlashList();
