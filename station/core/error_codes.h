// The error code table: every per-drive result of a production run is one code, and every
// production step is known by the same kind of number. Row index = code (0..97).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "qxlib/base/settings_records.h"  // WORD

inline constexpr int kErrorCodeRows = 98;
inline constexpr int kFirstStepCode = 1;
inline constexpr int kLastStepCode = 35;  // codes 1..35 are the test items

// Codes the production run records by name.
enum RunCode : int {
  kCodeNoError = 0,
  kCodeFlashModule = 1,
  kCodeBusInterface = 3,
  kCodeFlashInterface = 4,
  kCodeDramTest = 5,
  kCodeEraseBlocks = 6,
  kCodePreformat = 7,
  kCodeDownload = 8,
  kCodeRwTest = 10,
  kCodeCheckTables = 11,
  kCodeSortingLine = 12,
  kCodeCheckRdtFw = 13,
  kCodeSerialNumber = 23,
  kCodeLoaderBlock = 37,
  kCodeTimeout = 38,
  kCodeEraseCount = 66,
  kCodeThermal = 71,
  kCodeSmartInfo = 73,
  kCodeSortingResult = 89,
  kCodeInheritSn = 92,
  kCodeGpio = 95,
  kCodeCalibration = 96,
  kCodeStop = 97,
};

struct ErrorCodeRow {
  WORD wCode;
  char sShortCode[4];
  char sFailText[32];
  char sStepName[32];
  char sLogLabel[16];  // run-log column heading, ending in a tab; empty for codes without a column
};

extern const ErrorCodeRow ErrorCodeTable[kErrorCodeRows];

// The run log's words for a step state: "Fail" (-1), "----" (0), "Pass" (1).
extern const char StepStateText[3][8];

// The run log's word for any step state; states without a word (running, connected to the
// sorting line) read "----".
const char* StepStateWord(int state);

// The first code from 1 to 35 whose step name equals the text exactly; -1 when none does.
int ErrorCodeOfStepName(const std::string& text);

// The status text of a finished drive: "(%s) Stop" for code 97, otherwise "(%s) %s Fail" with
// the short code and step name. Codes outside the table read as code 0.
std::string ErrorDisplayText(int code);
// The panel text of a drive that did not answer while it was prepared for its first step: that
// step's short code and that it did not answer (the step itself never ran).
std::string NoAnswerDisplayText(int code);
// The panel text of an idle drive that does not answer.
inline constexpr const char* kNoAnswerText = "No answer";

// Why a drive failed before the step its code names could begin (it did not answer while it was
// prepared for the run: vendor mode, diagnostic firmware); null when it failed in the step itself.
// Written by the port's worker, read by the error log.
extern std::atomic<const char*> g_PortPrepareFailure[kPortCount];

// The program that had a port's drive when its run began ("smartctl (pid 812)", "corvath (pid
// 90)"): the drive was refused for the run and sent nothing. Empty when none did. Set by the
// port's worker, read by the panel and the error log; each call copies under a lock.
void SetPortHeldBy(int port, const std::string& holder);
std::string PortHeldBy(int port);
// The reason g_PortPrepareFailure gives for such a drive.
inline constexpr const char* kHeldByAnotherProgram = "Held by another program";
// The panel text of such a drive: the short code of the step it failed before, and who had it.
std::string HeldDisplayText(int code, const std::string& holder);
