// Parsing table pages read back from a drive into scan records and remap entries. Everything
// read from a drive is distrusted: entries outside the geometry are skipped with a trace line,
// walks stop at the page end, and record lists never grow past the room their caller gives.
#pragma once

#include "qxlib/tables/scan_records.h"

// A page set is `channels` consecutive pages of one page length each.

void ParseExistRemapTable(BYTE port, const BYTE* pages, _VectorInfo& store);
void ParseExistRemapTableSuperDie(BYTE port, const BYTE* pages, _VectorInfo& store);
void ParseExistVirtRemapTable(BYTE port, const BYTE* pages, _VectorInfo& store);
void ParseExistVirtRemapTableSuperDie(BYTE port, const BYTE* pages, _VectorInfo& store);
// Writes records from list[0]; the caller terminates the list. capacity counts the words the
// list may occupy including that terminator.
WORD ParseEarlyBadTable(BYTE port, const BYTE* pages, DWORD* list, _VectorInfo& store,
                        std::size_t capacity = kScanListWords);
WORD ParseEarlyBadTableSuperDie(BYTE port, const BYTE* pages, DWORD* list, _VectorInfo& store,
                                std::size_t capacity = kScanListWords);
// Merge into the zero-terminated list; return the number of records appended.
WORD MergeLaterBadInRemapTable(BYTE port, _VectorInfo& store, DWORD* list, std::size_t capacity = kScanListWords);
WORD ParseLaterBadTable(BYTE port, const BYTE* pages, DWORD* list, _VectorInfo& store,
                        std::size_t capacity = kScanListWords);
WORD ParseLaterBadTableSuperDie(BYTE port, const BYTE* pages, DWORD* list, _VectorInfo& store,
                                std::size_t capacity = kScanListWords);
// Stores the page's records from records[0] and keeps a zero word behind them.
bool ParseRdtBadBlockPage(BYTE port, BYTE channel, BYTE ce, WORD block, const BYTE* page, DWORD* records,
                          WORD& count, _VectorInfo& store, std::size_t capacity = kScanListWords);
bool UpdateRdtResultRecord(BYTE port, DWORD* list, std::size_t capacity = kScanListWords);
