// The input image files under the tool folder: where each one lies, the header of the
// diagnostic image "GDP.bin" and of the firmware code image, and the presence checks of the data
// pages. The main window calls these checks and shows what they report in its status bar; every
// failure goes to the operator through the notifier with the caption "Error".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// What an image check leaves for the main window.
struct ImageCheckReport {
  bool show_status = false;  // false: the status-bar panel keeps its text
  std::string status_text;   // image name, with the decorated version when there is one
  bool version_read = false; // false: the process-wide version text keeps its value
  std::string version;       // version text of the image (at most 64 characters)
};

// Load slot of one diagnostic code part, and the bytes the diagnostic parameter patches reach.
inline constexpr std::uint32_t kGdpLoadSlotBytes = 245760;
inline constexpr std::uint32_t kGdpPatchedPartMinBytes = 17572;
inline constexpr int kImageMaxParts = 16;

// "(A.01.003.004.00005.06.07)" from "ZTSYS_A01003004000050607": the pieces at positions 7, 8-9,
// 10-12, 13-15, 16-20, 21-22 and 23-24 (counted from 1); a short text gives short or empty pieces.
std::string DecorateVersion(std::string_view version);

// The tool folder (the running program's folder, ending in '/') and a path under it.
std::string ToolFolder();
std::string ToolPath(std::string_view relative);

// Diagnostic image: fills AP_GDPBins. Returns 1, or 0 when the file is missing or its header is
// refused (then the records keep their content). The report is for status panel 2.
int CheckGDPBin(ImageCheckReport& report);

// Firmware code image of the tool mode (SYS/<image name> in MP mode, SORT/SORT.bin in SORT
// mode): fills AP_Bins, and AP_RDT_PARA_MAP in SORT mode. A missing image is an error only when
// report_missing is set and the Download test item is selected. The report is for panel 1.
int CheckFWBin(int report_missing, ImageCheckReport& report);
// As CheckFWBin with the image name already built ("XXXXXXXX.bin").
int CheckFWBinNamed(int report_missing, std::string_view image_name, ImageCheckReport& report);

// Presence checks of the data pages; each stores its paths in AP_Param.
int CheckLDPCBin();
int CheckNandMemBin();
int CheckUEFIBin();
int CheckOPALBin();
// Stores the sorting image path into AP_SortBins; always 1.
int CheckSORTBin();
// Does nothing; always 1.
int CheckNandMenUpdateBin();

// Data-rate code of a NAND clock in MHz (33 -> 66 ... 800 -> 1600); 0 for any other clock.
std::uint16_t DataRateOfClock(std::uint32_t clock_mhz);

}  // namespace qx
