// The process-wide parameter records: the flash geometry derived for the chosen flash type, the
// firmware settings with the two NAND timing records, the feature switches and loader-block
// stamps, the input page files, the code-image tables of the firmware images and the
// parameter-page offset map of the sorting image. All are zero at process start. Layouts sent
// to a drive are written field by field elsewhere; these are plain in-memory records.
#pragma once

#include "qxlib/base/settings_records.h"

inline constexpr int kPageNoTableSize = 384;  // entries of wPageNoTable
inline constexpr int kBinRows = 7;            // image rows of a code-image set
inline constexpr int kBinParts = 16;          // code parts per image row
inline constexpr int kCertDataSize = 3072;

// Flash geometry of the chosen flash type.
struct FlashSetRecord {
  BYTE ucFlashVendor = 0;
  BYTE ucFlashType = 0;  // cell type code 0-5
  WORD wBlocks = 0;      // blocks per CE
  WORD wPages = 0;       // pages per block
  WORD wPageSize = 0;    // KiB
  BYTE bPageSector = 0;  // 512-byte sectors per page
  BYTE ucDiePerCE = 0;
  BYTE ucCE = 0;
  BYTE ucPlanes = 0;
  WORD wDieUnit = 0;          // block units per die
  WORD wExtendBlockUnit = 0;  // extra block units per die
  WORD wBlockUnitBase = 0;
  BYTE ucLdpcMode = 0;
  BYTE abFlashId[6] = {};
  BYTE ucInterfaceType = 0;  // NAND interface type 0-10
  BYTE ucNandMemCode = 0;
  BYTE ucBlockAttribute = 0;  // set only from a drive's parameter page
  BYTE ucChannel = 0;         // channels used
  BYTE ucBankNum = 0;         // banks (CEs) per channel used
  DWORD dwFlashAttr = 0;
  TextField<32> sFlashFullName;
  WORD wPageNoTable[kPageNoTableSize] = {};
  BYTE DriveBankSet[4] = {};     // from a drive's parameter page
  BYTE DriveChannelSet[8] = {};  // from a drive's parameter page
  WORD wSpareByte = 0;
  BYTE ucTableType = 0;  // table type 0-12
  BYTE bRowBlockShift = 0;
  BYTE bRowPageShift = 0;
  BYTE bRowLunShift = 0;
  BYTE bRowPlaneShift = 0;
  BYTE bPageShift = 0;
  BYTE bBlockShift = 0;
  BYTE bStpuShift = 0;
  WORD wTimingClass = 0;  // three-digit code of the flash list
};

// One NAND timing record (256 bytes when sent to a drive). Field names follow the keys of the
// timing profile files.
struct TimingSetting {
  BYTE TimingClass = 0;     // 0 when wTimingClass is 100 or 110, else 1
  BYTE BestTimingFlag = 0;  // 1 when [FlashSetting] BestTiming is 1, 2 or 3
  WORD wFreqVal = 0;        // clock in MHz
  BYTE Timing_Mode = 0;
  BYTE High_Speed_Setting = 0;
  BYTE Output_Drive_Strength = 0;
  BYTE Nifc_Wpn_Odt = 0;
  BYTE Nifc_Nand_Odt_Pol = 0;
  BYTE ZqCalibration = 0;
  BYTE Nand_Dcc = 0;
  BYTE Nphy_Bdl_En = 0;
  BYTE Nphy_Io_Odt_En = 0;
  BYTE Matrix_Odt_En = 0;
  DWORD TimingType = 0;  // identifier of the profile section read
  DWORD Lcdl_Auto_Update[8] = {};
  DWORD Io_Slew_Rate_Control0[8] = {};
  DWORD Io_Slew_Rate_control1[8] = {};
  DWORD Dq_Electronic_Mirroring[8] = {};
  DWORD ClockWord[8] = {};
  WORD ClockTimes50 = 0;
  WORD ClockTimes5 = 0;
  WORD ClockPer100Up = 0;
  WORD ZeroWord = 0;
  BYTE ClockPer80Up = 0;
  BYTE ClockPer400Up = 0;
  BYTE FixedOne[2] = {};
  WORD Mask[8] = {};
  WORD Controller_Driving = 0;
  WORD Controller_Odt = 0;
};

// Firmware settings.
struct FwSetRecord {
  WORD wDefRatio = 0;
  WORD wResRatio = 0;
  BYTE ThermalSensorType = 0;
  BYTE NBTFlushPairPage = 0;
  BYTE abFwIdent[64] = {};  // controller RAM from offset 448 of a drive
  BYTE CustomerID = 0;
  DWORD CustomizeUserLBA = 0;
  BYTE SetFeatureSettingProfile = 0;
  BYTE ucInterfaceType = 0;  // copy of the flash record's
  BYTE EnIoPadTimingSettingProfile = 0;
  BYTE Set_Timingmode = 0;
  BYTE EnRegMap = 0;
  BYTE SPI_IPC_Config = 0;
  BYTE HSPDThreshold = 0;
  WORD IdleHandleTime = 0;
  TimingSetting timing_setting_after_setfeature;  // best timing
  TimingSetting init_timing_setting;               // initial timing
  WORD LDPCRate1ReadEmptyThreshold = 0;
  WORD LDPCRate2ReadEmptyThreshold = 0;
  WORD LDPCRate3ReadEmptyThreshold = 0;
  WORD LDPCRate4ReadEmptyThreshold = 0;
  // Matrix ODT values [c][e] from the keys Matrix_Odt_Ch<c>Ce<e>. Sent as a 256-byte area whose
  // last 128 bytes are zero.
  DWORD MatrixOdt[4][8] = {};
};

// Order of the feature switches handed to the firmware.
enum FeatureSwitch : int {
  kFeatureRemapEnable,
  kFeaturePureSLC,
  kFeatureEnPowerLossDetect,
  kFeatureEnPowerLossProtect,
  kFeatureEnWriteProtectAbort,
  kFeatureEnWriteProtectGPIO,
  kFeatureEnQuickErase,
  kFeatureEnableUartOutput,
  kFeatureEnPowerState0,
  kFeatureEnPowerState1,
  kFeatureEnPowerState2,
  kFeatureEnPowerState3,
  kFeatureEnPowerState4,
  kFeatureASPM_Mode,
  kFeatureEnASPM_L1_1,
  kFeatureEnASPM_L1_2,
  kFeatureSecurityMode,
  kFeatureCurSecuritySetting,
  kFeatureEnAES,
  kFeatureEnIEEE,
  kFeatureSwitchCount
};

// Feature switches and loader-block page stamps (52 bytes when sent to a drive).
struct FeatureSetRecord {
  BYTE Switches[kFeatureSwitchCount] = {};
  TextField<16> BlocksStamp;  // "LDBK BLOCKS V00" once a drive's parameter page was parsed
  TextField<16> ConfigStamp;  // "LDBK CONFIG V00" once a drive's parameter page was parsed
};

// Paths of the input page files (absolute).
struct ParamRecord {
  TextField<260> sOPALBin;
  TextField<260> sLdpcPage1Bin;
  TextField<260> sLdpcPage2Bin;
  TextField<260> sLdpcPage3Bin;
  TextField<260> sLdpc0Page5Bin;
  TextField<260> sLdpc0Page6Bin;
  TextField<260> sLdpc0Page7Bin;
  TextField<260> sNandMem;
  TextField<260> sUcodeBin;
  TextField<260> sUEFIBin;
  TextField<260> sRetrytable;
};

// Code-image set of one firmware image: up to 7 image rows of up to 16 code parts.
struct BinsRecord {
  TextField<260> sBinFile;
  TextField<260> sSpiBinFile;  // SPI image of the SORT mode, else empty
  BYTE ucCodeCnt = 0;          // image rows in use (the download sets the slots that fit)
  BYTE HeaderByteA = 0;        // image header byte 0x20
  BYTE HeaderByteB = 0;        // image header byte 0x21
  BYTE HeaderByteG = 0;        // image header byte 0x2C
  BYTE HeaderByteH = 0;        // image header byte 0x2D
  WORD wCertLength = 0;        // length of bCertData
  WORD HeaderWordD = 0;        // image header word 0x24
  DWORD HeaderWordE = 0;       // image header word 0x26
  DWORD HeaderDwordF = 0;      // image header dword 0x28
  BYTE ucPartCnt[8] = {};      // code parts of each image row
  DWORD dwBinOffset[kBinRows][kBinParts] = {};  // file offset of each part
  DWORD dwOffset[kBinRows][kBinParts] = {};     // controller RAM address of each part
  DWORD dwLength[kBinRows][kBinParts] = {};     // bytes of each part
  WORD wStartPageNo[kBinRows][kBinParts] = {};  // first page inside a loader block
  WORD wPageLength[kBinRows][kBinParts] = {};   // pages of each part
  WORD wEnable[kBinRows][kBinParts] = {};
  WORD wCheckSum[kBinRows][kBinParts] = {};
  BYTE bCertData[kCertDataSize] = {};
  BYTE bSlotInfo[32] = {};       // the 32 bytes that follow the image header
  BYTE bHeaderTable[256] = {};
  BYTE HeaderBlock30[32] = {};   // image header bytes 0x30-0x4F
  BYTE HeaderBlock50[32] = {};   // image header bytes 0x50-0x6F
};

// Parameter-page offset map of the sorting image: byte positions and lengths of its blocks
// inside the parameter code page.
struct RdtParaMapRecord {
  DWORD dwDecodeLDPCOffset = 0;
  DWORD dwDecodeLDPCLength = 0;
  DWORD dwEncodeLDPCOffset = 0;
  DWORD dwEncodeLDPCLength = 0;
  DWORD dwCmdBinCOffset = 0;
  DWORD dwCmdBinCLength = 0;
  DWORD dwCmdBinDOffset = 0;
  DWORD dwCmdBinDLength = 0;
  DWORD dwCmdBinAOffset = 0;
  DWORD dwCmdBinALength = 0;
  DWORD dwCmdBinBOffset = 0;
  DWORD dwCmdBinBLength = 0;
  DWORD dwDPDOffset = 0;
  DWORD dwDPDLength = 0;
  DWORD dwRetryOffset = 0;
  DWORD dwRetryLength = 0;
  DWORD dwTMCOffset = 0;
  DWORD dwTMCLength = 0;
};

// Customisation versions of the drive whose controller RAM header was read last ("%04X").
struct VariableRecord {
  TextField<6> SyS_FM_CUSTOMIZE_Ver;
  TextField<6> SyS_FM_CUSTOMIZE_FEATURE_Ver;
};

extern FlashSetRecord AP_FlashSet;
extern FwSetRecord AP_FwSet;
extern FeatureSetRecord AP_FeatureSet;
extern ParamRecord AP_Param;
extern BinsRecord AP_Bins;     // firmware code image
extern BinsRecord AP_GDPBins;  // diagnostic image "GDP.bin"
extern BinsRecord AP_SortBins;
extern BinsRecord AP_Bins_Instance[kPortCount];  // per port, filled by the download
extern RdtParaMapRecord AP_RDT_PARA_MAP;
extern VariableRecord AP_Variable;

// Zeroes every parameter record, as at process start.
void ResetParameterRecords();
