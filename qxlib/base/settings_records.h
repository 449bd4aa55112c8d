// The station's process-wide settings records. Byte layouts sent to a drive are written by
// explicit little-endian writers elsewhere; these structs are plain in-memory records.
// Every record is zero at process start; a field filled from "DORORU.ini" bears its key's name
// and gets its default from the settings readers, not from here.
#pragma once

#include <cstdint>

#include "qxlib/base/text_field.h"

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;

inline constexpr int kPortCount = 128;       // ports of the per-port tables
inline constexpr int kSlotCount = 16;        // device slots of the main window
inline constexpr int kMaxChannels = 8;       // channels of a controller
inline constexpr int kMaxBanks = 8;          // bank positions of the per-port tables
inline constexpr int kMaxCEs = 4;            // CE positions of the die maps
inline constexpr int kMaxLuns = 4;           // LUN positions per CE
inline constexpr int kMaxPlanes = 4;         // planes of the per-plane tables
inline constexpr int kTestItemCount = 36;    // test-item flags, indexed by step code

// The settings of "DORORU.ini" and the values derived from them. Each worker of a run keeps a
// copy of this record (its AP_INIState_Thread) taken when the run starts it.
struct INIStateRecord {
  // Yield counters (kept in the yield file).
  DWORD TotalTestCount = 0;
  DWORD NumberOfPass = 0;

  // Station settings.
  BYTE MPVersion = 0;  // settings lock state
  DWORD TimeOut = 0;   // worker watchdog in milliseconds
  BYTE ConnectDevNum = 0;
  BYTE BarCodeInputMode = 0;
  BYTE BarCodeInputMaxCnt = 0;
  BYTE ReservedRunSwitch = 0;  // tested by the run start; never set
  BYTE EnPSID = 0;
  BYTE ReservedStartSwitch = 0;  // tested by the window's start-up and the run start; never set
  BYTE EnNoCheckPartition = 0;
  BYTE EnDeleteVolumeBeforeMP = 0;
  BYTE DevicePanelStyle = 0;
  BYTE WindowSizeMode = 0;
  BYTE EnZezavaSNtoEUI64 = 0;
  TextField<260> TMCFolder;
  BYTE ToolMode = 0;  // 0 = MP, 1 = SORT
  BYTE EnWatermark = 0;
  BYTE WatermarkLocation = 0;
  TextField<80> WatermarkString;
  TextField<10> FWOneBinName;

  // Test-item flags indexed by step code; a non-zero entry enables the step.
  DWORD TestItemFlags[kTestItemCount] = {};

  // Test-item options.
  BYTE CheckRDTMode = 0;
  BYTE EnCheckSnLength = 0;
  BYTE CheckSnLengthValue = 0;
  BYTE CheckPPIDLengthValue = 0;
  BYTE EnCheckFlashID = 0;
  BYTE CheckFlashMask = 0;
  BYTE EnCheckModuleCHCE = 0;
  TextField<260> CopyImagePath;
  BYTE EnGenImage = 0;
  BYTE CheckMaxTemperatureValue = 0;
  BYTE EnCheckSRAM = 0;
  BYTE EnCheckNandReset = 0;
  BYTE EnCheckDataPath = 0;
  BYTE EnCheckLDPC = 0;
  BYTE EnCalibration = 0;
  BYTE FlashTestDataPathThreshold = 0;
  BYTE EnCheckDQS = 0;
  BYTE FlashTestDQSValidRange = 0;
  DWORD FlashTestDQSLoop = 0;
  DWORD FlashTestDataPathLoop = 0;
  BYTE EnCheckNandTime = 0;
  BYTE EnKeepPFormatSetting = 0;
  BYTE EnSelectTMCParam = 0;
  TextField<30> DRAMTestMode;

  // Device identity.
  TextField<22> TargetSerialNum;
  TextField<22> SerialNumString;  // serial-number mask
  TextField<22> SerialNum;
  TextField<10> FirmwareVer;
  TextField<42> ModelNum;
  BYTE SNInputMode = 0;
  BYTE EnMaxSN = 0;
  TextField<22> MaxSerialNum;
  BYTE EnSNMountTime = 0;
  TextField<10> SNTimeString;
  BYTE SNLength = 0;
  TextField<8> OUI;
  TextField<18> EUI64;
  TextField<34> MSID;
  WORD VendorID = 0;
  WORD DeviceID = 0;
  WORD SubSysVendorID = 0;
  WORD SubSysID = 0;
  WORD NVMeVendorID = 0;
  WORD NVMeSubSysVendorID = 0;
  BYTE EnZuzIDCode = 0;
  BYTE IdCode[32] = {};  // contents of "ZUZ_ID_CODE.hex"

  // Flash selection and die map ([channel][CE], channel-major).
  TextField<260> ExtFlashFile;
  TextField<10> FlashUniName;  // its first four characters are the flash BIN type
  BYTE Channel = 0;
  BYTE Bank = 0;
  BYTE FwBankSet[4] = {};
  BYTE FwChannelSet[8] = {};
  BYTE DefaultTiming = 0;
  BYTE BestTiming = 0;
  WORD Clock = 0;  // MHz
  BYTE bChBankUI[kMaxChannels][kMaxCEs] = {};  // 0xFF no die, else a LUN bit mask
  BYTE bDieStatus[kMaxChannels][kMaxCEs] = {};
  BYTE bDieStatusMultiLun[kMaxChannels][kMaxCEs][kMaxLuns] = {};
  BYTE bOriDieMap[kMaxChannels][kMaxCEs] = {};
  BYTE bOriDieMapMultiLun[kMaxChannels][8] = {};  // columns CE + MaxPhyBank x LUN
  BYTE bRemapDieMap[kMaxChannels][kMaxCEs] = {};
  BYTE bRemapDieMapMultiLun[kMaxChannels][8] = {};
  BYTE bLunCount = 0;  // LUN positions selected on any die
  BYTE SelectOnfi4 = 0;
  BYTE SandiskBic4ChangeID = 0;

  // Firmware settings.
  WORD DefPercentage = 0;
  WORD ResPercentage = 0;
  BYTE RemapEnable = 0;
  BYTE EnWriteProtectAbort = 0;
  BYTE EnWriteProtectGPIO = 0;
  BYTE EnQuickErase = 0;
  BYTE EnableUartOutput = 0;
  BYTE EnPowerState0 = 0;
  BYTE EnPowerState1 = 0;
  BYTE EnPowerState2 = 0;
  BYTE EnPowerState3 = 0;
  BYTE EnPowerState4 = 0;
  BYTE ASPM_Mode = 0;
  BYTE EnASPM_L1_1 = 0;
  BYTE EnASPM_L1_2 = 0;
  BYTE SecurityMode = 0;
  BYTE CurSecuritySetting = 0;
  BYTE EnAES = 0;
  BYTE EnIEEE = 0;
  BYTE EnE2E = 0;
  BYTE EnDeviceSleep = 0;
  BYTE EnPowerLossDetect = 0;
  BYTE EnPowerLossProtect = 0;
  BYTE EnDisableLBA48 = 0;
  BYTE EnFactoryBad = 0;
  BYTE EnInheritFW = 0;
  BYTE EnEraseSearch = 0;
  BYTE EnInheritRDT = 0;
  BYTE EnInheritSorting = 0;
  BYTE EnAutoInherit = 0;
  BYTE EnTrimCmd = 0;
  BYTE EnKeepEraseCount = 0;
  BYTE EnKeepSmartInfo = 0;
  BYTE EnExtendBlock = 0;
  WORD IdleFlushTime = 0;
  BYTE DiffRatioRange = 0;
  BYTE EnDevavadSmartC7 = 0;
  WORD EnLDRAttriBit = 0;
  BYTE DisableHIPM = 0;
  BYTE DisableDIPM = 0;
  BYTE EnSPI = 0;
  BYTE EnSuperDie = 0;
  BYTE DisableSmartC2 = 0;
  BYTE EnAssertionHang = 0;
  BYTE MPChannel = 0;
  BYTE MPBank = 0;
  BYTE MaxPhyChannel = 0;  // highest channel in use + 1
  BYTE MaxPhyBank = 0;     // highest CE in use + 1
  BYTE MPFwBankSet[4] = {};
  BYTE MPFwChannelSet[8] = {};
  WORD wHSPDCapacity = 0;
  WORD FWBlkQnty = 0;
  WORD GoodSuperBlockNum = 0;
  WORD CodeBlockThreshold = 0;
  WORD FixSLC_BU = 0;
  DWORD Read_Disturb = 0;
  DWORD Read_Disturb_Head = 0;
  WORD SWLThreshold = 0;
  WORD SwitchEcThreshold = 0;
  BYTE CutType = 0;
  BYTE DisableLPS = 0;
  BYTE MergeBUNUM = 0;
  BYTE RollRate = 0;
  BYTE LastBadRation = 0;
  WORD IDEMACapacity = 0;  // capacity in tenths, as the key holds it
  DWORD CapacitySectorHigh = 0;
  DWORD CapacitySectorLow = 0;
  BYTE DMT_Qnty = 0;
  BYTE QBT_Qnty = 0;
  BYTE CHK_PTR = 0;
  BYTE EnVD = 0;
  BYTE VDieRaidNum = 0;
  BYTE RefreshFreq = 0;
  BYTE LimitNVMeSpeed = 0;
  WORD CloseBlockRefreshThreshold = 0;
  WORD HeaderBlockRefreshThreshold = 0;
  WORD ecnt_thrshd0 = 0;
  WORD ecnt_thrshd1 = 0;
  WORD ecnt_thrshd2 = 0;
  WORD ecnt_thrshd3 = 0;
  DWORD G1_Emphasis = 0;
  DWORD G1_Amplitude = 0;
  DWORD G2_Emphasis = 0;
  DWORD G2_Amplitude = 0;
  DWORD G3_Emphasis = 0;
  DWORD G3_Amplitude = 0;
  BYTE throttle_max_dies = 0;
  BYTE throttle_min_dies = 0;
  BYTE throttle_lv_high = 0;
  BYTE throttle_lv_mid = 0;
  BYTE throttle_HYST = 0;
  BYTE TempDiff = 0;
  BYTE ThrottleLevel = 0;
  DWORD dwDynamicCacheOnce = 0;
  WORD ThermalDegreeBase = 0;
  BYTE NVMeQNumShift = 0;
  WORD NVMeQDepth = 0;
  BYTE CodeIdx = 0;
  BYTE bDieNumCount = 0;  // logical dies
  BYTE bVirCntPerDie = 0;
  BYTE bVirTblPerDie = 0;
  BYTE FWUpdate = 0;
  WORD WarningTempThreshold = 0;
  WORD CriticalTempThreshold = 0;
  WORD MaxTimeFirmwareActivation = 0;
  BYTE EnableHMB = 0;
  WORD ManualDefPercentage = 0;
  BYTE TBLBlkQnty = 0;
  BYTE EnUnbalance = 0;
  BYTE NandTempSelect = 0;
  BYTE NandTempLow = 0;
  BYTE NandTempHigh = 0;
  BYTE NandTempBasic = 0;
  BYTE EnPageRaid = 0;
  WORD PageRaidRate = 0;
  BYTE EnPlaneRaid = 0;
  BYTE EnMatrixOdt = 0;

  // Development switches.
  BYTE EnBinEraseBuild = 0;
  WORD MptFunBitMap = 0;
  WORD DisableMptLog = 0;
  BYTE SetIF = 0;
  BYTE TestMode = 0;
  BYTE GDPFunBitMap = 0;
  BYTE InheritAnt = 0;
  BYTE ReservedSysParamSwitch = 0;  // tested by the system parameter writer; never set
  BYTE EnWritePageToAllDie = 0;
  BYTE AutoDetectForceLoadGDP = 0;

  // Working values.
  BYTE ExpectedSNLength = 0;  // read by the error-log window
  TextField<260> DPDFile;     // chosen by the DPD file command of the window
  std::int32_t fIDEMACapacity = 0;  // whole gigabytes (an integer despite its name)
  // The parameter section (flash type and die count) whose capacity fIDEMACapacity stands for:
  // kCapacityFromSettingsFile after a settings file with a capacity was read, empty when none.
  TextField<64> ParaCapacitySection;
  WORD RemapThreshold = 0;
  WORD VirtRemapThreshold = 0;
  WORD RemapFilter = 0;
  WORD RmpPartialTHR = 0;
  BYTE EnCheckRemap = 0;
  WORD BadCountThreshold[kPortCount] = {};  // written by the defect-ratio calculation
  float DefectRatio[kPortCount] = {};       // written by the defect-ratio calculation
  BYTE DiagImageSwitch = 0;                 // read by the diagnostic parameter image writer

  // Memory and thermal.
  DWORD DramSize = 0;  // MB
  BYTE DramProfile = 0;
  BYTE EnDRAMless = 0;
  BYTE MaxThermal = 0;
  BYTE MinThermal = 0;
  BYTE CusCurThermal = 0;
  BYTE ThermalScale = 0;
  DWORD ManufactureID = 0;
  DWORD ProductionID = 0;
  BYTE RDTSearchRange = 0;  // [TestItems]
  BYTE PureSLC = 0;
  BYTE PureTLC = 0;
  BYTE NoOpCode = 0;
  BYTE MPTCodeBlkThreshold = 0;
  WORD PerPlaneBad = 0;

  // Tables and files.
  BYTE EnPartialTbl = 0;
  BYTE EraseAllType = 0;
  BYTE CheckEraseAllBBNum = 0;
  BYTE PartialRemapPolicy = 0;
  TextField<260> ExtParaFile;
  BYTE IsETLC = 0;  // last letter of the flash's full name is 'e'
  BYTE IsITLC = 0;  // last letter of the flash's full name is 'i'
  BYTE RmpPoolRatio = 0;
  WORD HM_LBBTh = 0;
  WORD HM_PFTh = 0;
  WORD HM_EFTh = 0;
  WORD HM_ECCTh = 0;
  BYTE PS3_WAIT_IDLEPRO_TIME = 0;
  BYTE PS4_WAIT_IDLEPRO_TIME = 0;
  WORD RW_Loading = 0;
  DWORD dwUcodeEntryOffset = 0;  // base offset of the command BIN entry in the ucode file
  BYTE SelectedDieCount = 0;     // counted by the die remap
  BYTE FoundCodeKind = 0;        // code block found on the drive: 1 RDT, 2 system firmware

  // Bad-block counts per port, channel, bank and plane.
  WORD BadInfo[kPortCount][kMaxChannels][kMaxBanks][kMaxPlanes] = {};

  BYTE FWRemapTest = 0;
  BYTE DelVolumeMode = 0;
};

// Identity texts, versions, debug switches and the tool path.
struct OtSetRecord {
  TextField<10> FirmwareVer;
  TextField<42> ModelNum;
  TextField<8> OUI;
  TextField<34> MSID;
  BYTE DumpDebugFile = 0;
  BYTE EnNoCheckBridge = 0;
  BYTE NoCheckTablesBeforeDownloadCode = 0;
  BYTE bDumpSequence = 0;  // number of the next "11_WCM_%2.2d.raw" dump
  BYTE DumpPftFile = 0;
  TextField<16> sMPTVer;
  TextField<16> sGDPVer;
  TextField<17> sMPTime;  // "yyyy/mm/dd hh:mm" and its terminating zero
  TextField<20> sRDTVer;
  BYTE bAutoDetecting = 0;
  WORD wFwNeedBU = 0;
  DWORD dwNeedDataBU = 0;
  TextField<260> sToolPath;  // the program's folder, ending in '/'
  BYTE bUsbEnumFail = 0;     // set when a USB hub query failed during enumeration
};

// Sort status of a device slot.
enum : BYTE {
  kSortStatusNone = 0,
  kSortStatusPass = 1,
  kSortStatusLost = 2,
  kSortStatusFail = 3,
  kSortStatusCommandFailure = 4,
  kSortStatusWarning = 5,
  kSortStatusRunning = 0xFF,
};

// The sorting and RDT settings ([RDT] and [Sorting]) with the per-port result blocks.
struct RDTParamRecord {
  BYTE FastRDTSort = 0;
  WORD SLC_CustomPageLevel = 0;
  WORD TLC_CustomPageLevel = 0;
  WORD CustomFullBlockUStar = 0;
  WORD CustomFullBlockUEnd = 0;
  BYTE EnEraseAll = 0;
  BYTE EnScanFactoryBad = 0;
  BYTE SkipEraseStatus = 0;
  BYTE SkipProgStatus = 0;
  BYTE EnNANDTestLoop = 0;
  DWORD NANDTotalTestLoops = 0;
  DWORD NAND_NonSLCTestLoops = 0;
  DWORD NAND_SLCTestLoops = 0;
  WORD NonSLCReadLoop = 0;
  WORD SLCReadLoop = 0;

  // Limits.
  WORD SortMaxReadFailBlock = 0;
  WORD SortPgFailPerPlane = 0;
  WORD SortEraseFailPerPlane = 0;
  WORD SortMaxBadBlockPerPlane = 0;
  WORD SortMaxBadBlockPerDie = 0;
  WORD RdtMaxFactoryBadBlockPerDie = 0;
  WORD SortAllBadBlockPerDrive = 0;
  WORD SortEraseFailPerDrive = 0;
  WORD SortProgFailPerDrive = 0;
  WORD LDPCTLCThreshold = 0;
  WORD LDPCSLCThreshold = 0;
  WORD LDPCMLCThreshold = 0;
  WORD LDPCSLC_MThreshold = 0;
  BYTE Block_RW = 0;
  BYTE SaveResultLog = 0;
  BYTE DisDBG_SORT = 0;
  BYTE EntProgTh = 0;
  WORD wSpecialTestCase = 0;
  WORD tProgThreshold = 0;
  WORD TLCtProgThreshold = 0;
  WORD TLCtReadThreshold = 0;
  WORD tReadThreshold = 0;
  WORD tProgThresholdLower = 0;
  WORD TLCtProgThresholdLower = 0;
  WORD TLCtReadThresholdLower = 0;
  WORD tReadThresholdLower = 0;
  WORD tProgStartBU = 0;
  WORD tProgEndBU = 0;

  BYTE SortStatus[kSlotCount] = {};  // kSortStatus... per device slot
  BYTE GDPGetResult = 0;
  BYTE RdtSettingSpare0 = 0;  // never set; copied into the RDT setting block
  BYTE RdtSettingSpare1 = 0;  // never set; copied into the RDT setting block
  WORD RdtSettingSpareWord = 0;  // never set; copied into the RDT setting block
  TextField<40> RdtLogPath;

  WORD EccOverStop = 0;
  BYTE BBTh_Bytool = 0;
  WORD RdtMaxHighPageFailBlock = 0;
  WORD ZeroBitThreshold = 0;
  WORD PassLED = 0;
  BYTE LED_Feature = 0;
  WORD RunLightOn_10MilliSec = 0;
  WORD RunLightOff_10MilliSec = 0;
  WORD PassLightOn_10MilliSec = 0;
  WORD PassLightOff_10MilliSec = 0;
  WORD FailLightOn_10MilliSec = 0;
  WORD FailLightOff_10MilliSec = 0;
  WORD LED_AddLoopThFail_LightOn = 0;
  WORD LED_AddLoopThFail_LightOff = 0;
  WORD LED_OnlyLoopThFail_LightOn = 0;
  WORD LED_OnlyLoopThFail_LightOff = 0;
  BYTE LED_lastLoopCheck = 0;
  BYTE bPattern_Index4UI = 0;
  BYTE Pattern_Feature = 0;
  WORD Test_Pattern_Value1 = 0;
  WORD Test_Pattern_Value2 = 0;
  WORD Test_Pattern_Value3 = 0;
  WORD Test_Pattern_Value4 = 0;
  WORD Test_Pattern_Value5 = 0;
  BYTE EnRDTTask = 0;
  BYTE EnRDTSetRunTime = 0;
  WORD NANDTestTime = 0;
  BYTE FailQuitTest = 0;
  WORD WaitTime = 0;
  BYTE EnLTSTask = 0;
  WORD DRAMTestTime = 0;
  BYTE EnReRDTTask = 0;
  BYTE FailLEDMode = 0;
  BYTE ScreenOrder = 0;
  WORD RdtScanBlock = 0;

  BYTE EnECCInfo = 0;
  BYTE EnSaveLocation = 0;  // written to the settings file, never read from it
  BYTE EnAutoGetNand = 0;
  BYTE ucEnReadIDOnly = 0;
  BYTE EnCheckID = 0;
  BYTE RDTSearchRange = 0;  // [RDT]
  BYTE DumpRAWFile = 0;
  BYTE RDTOffLineMode = 0;
  BYTE LED_OP = 0;
  BYTE RunSortingMode = 0;
  BYTE RdtState = 0;  // 1 preparing or connected to the sorting line, 2 not sorting or fail, 4 pass
  BYTE ShowNandStatus = 0;
  BYTE TLCShiftReadCnt = 0;
  BYTE SLCShiftReadCnt = 0;
  BYTE Retrytype = 0;
  BYTE EnPagetProgTh = 0;
  WORD TLCtProgThAssigmPage = 0;
  WORD TLCtProgPageStart = 0;
  WORD TLCtProgPageEnd = 0;
  BYTE EnDummyRead = 0;
  BYTE EnNandIndex = 0;
  BYTE ErrorBit_TH = 0;
  BYTE EnPECycle = 0;
  WORD PEBlockUStart = 0;
  WORD PEBlockUEnd = 0;
  BYTE FBB_Level = 0;
  BYTE PowerThrottle = 0;
  BYTE CheckRDTCode = 0;
  BYTE EnSuperDie = 0;  // [RDT]
  BYTE MarkCacheFailDie = 0;

  // Sorting result block of each die, per port, channel and bank.
  WORD RsltBlk[kPortCount][kMaxChannels][kMaxBanks] = {};

  WORD BlockUnitStageWR = 0;
  BYTE EnRefineLDPCTh = 0;
  BYTE SetRefineLDPCTh = 0;
  BYTE EnFastBlockCheck = 0;
  WORD FastBlockCheckLoop = 0;
  BYTE FastBlock_CSBits = 0;
  BYTE StepTestCheck = 0;
  BYTE RetryTableIndex = 0;
  BYTE N18ReclaimCheck = 0;
  BYTE FRetryinERetry = 0;
  WORD DelaySectoRun = 0;
  BYTE RecordLastLoop = 0;
  BYTE RecordMinErrBit = 0;
  BYTE ChecktproCount = 0;
  WORD TproBlock1 = 0;
  WORD TproBlock2 = 0;
  WORD TproBlock3 = 0;
  WORD TproBlock4 = 0;
  WORD TproBlock5 = 0;
  WORD TproBlock6 = 0;
  WORD TproBlock7 = 0;
  WORD TproBlock8 = 0;
  WORD TproBlock9 = 0;
  WORD TproBlock10 = 0;
  BYTE EnableUartLog = 0;
  WORD Capacity_SortMaxBadBlockPerPlane = 0;
  WORD Capacity_SortMaxBadBlockPerDie = 0;
  WORD Capacity_SortMaxReadFailBlock = 0;
  WORD Capacity_SortPgFailPerPlane = 0;
  WORD Capacity_SortEraseFailPerPlane = 0;
  WORD SortCapacity = 0;      // tenths
  WORD SortFullCapacity = 0;  // tenths
  float fSortCapacity = 0;      // SortCapacity / 10.0
  float fSortFullCapacity = 0;  // SortFullCapacity / 10.0
  BYTE BadBlockOverstop = 0;
  WORD YellowUnderValue = 0;
  WORD GreenUnderValue = 0;
  BYTE EnchangeLight = 0;
  BYTE DebugMode = 0;
  WORD DeBugBBPerPlane = 0;
  WORD DeBugBBPerDie = 0;
  WORD DeBugReadPerPlane = 0;
  WORD DeBugPgPerPlane = 0;
  WORD DeBugErasePerPlane = 0;
  BYTE Advance_TH = 0;
  WORD Advance_PF = 0;
  WORD Advance_ES = 0;
  WORD Advance_ECC = 0;
  WORD Advance_BBDr = 0;
  WORD Advance_Thremal = 0;
  BYTE EnSaveDiskResult = 0;
};

// The section of the parameter INI for the current die count.
struct ParaSetRecord {
  BYTE EN_VD = 0;
  BYTE VD_NUM = 0;
  BYTE MERGE_BU = 0;
  BYTE ROLL_RATE = 0;
  BYTE LAST_BAD_RATION = 0;
  BYTE EN_PAGE_RAID = 0;
  BYTE EN_PLANE_RAID = 0;
  BYTE EN_MATRIX_ODT = 0;
  WORD TABLE_BU = 0;
  WORD DMT_BU = 0;
  WORD HSPD_CAPACITY = 0;
  WORD FIX_SLC_BU = 0;
  WORD CAPACITY = 0;
  WORD DCO = 0;
  WORD THROTTLE_MAX = 0;
  WORD THROTTLE_MIN = 0;
  WORD PARTIAL = 0;
  WORD PAGE_RAID_RATE = 0;
  WORD CHKPTR = 0;
  WORD RMP_PARTIAL_THR = 0;
  DWORD READ_DISTURB = 0;
  DWORD READ_DISTURB_HEAD = 0;
};

// ParaCapacitySection of a capacity read from the settings file: it counts as applied for the
// parameter section the next derivation finds.
inline constexpr const char* kCapacityFromSettingsFile = "*settings file*";

extern INIStateRecord AP_INIState;
extern OtSetRecord AP_OtSet;
extern RDTParamRecord AP_RDT_Param;
extern ParaSetRecord AP_ParaSet;

// Zeroes every settings record, as at process start.
void ResetSettingsRecords();
