// The long-running programs of the diagnostic firmware, the PCIe loop-back and the e-fuse
// thermal check.
#pragma once

#include "qxlib/base/settings_records.h"

inline constexpr BYTE kProgDefectScan = 1;     // scans every block unit for defects
inline constexpr BYTE kProgPreCheckCode = 2;   // looks for the loader blocks' code copies
inline constexpr BYTE kEfuseThermalIndex = 156;

// Starts the program and polls its status (byte 0 of the status reply; 0xAA busy) into status:
// every 3 s while wait is set, else once. True when it ended; the status value is the caller's
// to judge. Program numbers other than 1 and 2 fail without sending anything; a stop request
// ends the polling with failure.
bool VP_GDP_ExecProg(BYTE port, BYTE program, BYTE mode, BYTE* status, BYTE wait);
// Reads the thermal word of the e-fuses into the port's dwEfuseThermal: 1 when it is not 0.
int VP_check_efuse_temperature(BYTE port);
// Puts the controller's PCIe link into loop-back; true when the drive took the command.
bool VP_Pcie_LoopBack(BYTE port);
