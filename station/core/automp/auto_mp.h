// The AutoMP station's record and its power-control board. The board has eight M.2 ports (0 to
// 7) and answers 64-byte frames over HID: a request is 0xAA, a command code and one byte per
// port; the reply is 0xBB, the echoed code and, for the status, plug and current commands, one
// value per port. The record holds what the board last reported and the state of each port in
// the station's cycle. The station's settings live in [Setting] of the main settings file.
//
// Every board operation runs in whichever thread calls it; one exchange (write and read) at a
// time reaches the board.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace station {

inline constexpr int kAutoMpPortCount = 8;
inline constexpr int kAutoMpDiskTableSize = 50;
inline constexpr int kAutoMpFrameSize = 64;

// Values of the port record's fields.
inline constexpr std::uint8_t kAutoMpNoDevice = 0xFF;
inline constexpr std::uint8_t kAutoMpPowerOn = 2;
inline constexpr std::uint8_t kAutoMpPowerOff = 3;
inline constexpr std::uint8_t kAutoMpNotLinked = 4;
inline constexpr std::uint8_t kAutoMpLinkError = 5;
inline constexpr std::uint8_t kAutoMpLinked = 6;
inline constexpr std::uint8_t kAutoMpNoResult = 7;
inline constexpr std::uint8_t kAutoMpMpOk = 8;
inline constexpr std::uint8_t kAutoMpMpFail = 9;
inline constexpr std::uint8_t kAutoMpFwSelected = 0x86;
inline constexpr std::uint8_t kAutoMpFwNotSelected = 0x87;
inline constexpr std::uint8_t kAutoMpFwNone = 10;
inline constexpr std::uint8_t kAutoMpFwOk = 11;
inline constexpr std::uint8_t kAutoMpFwFail = 12;
inline constexpr std::uint8_t kAutoMpRdtNone = 13;
inline constexpr std::uint8_t kAutoMpRdtRunning = 14;
inline constexpr std::uint8_t kAutoMpRdtOk = 15;
inline constexpr std::uint8_t kAutoMpRdtFail = 16;
inline constexpr std::uint8_t kAutoMpWaitArrival = 0x84;
inline constexpr std::uint8_t kAutoMpArrived = 0x85;
inline constexpr std::uint8_t kAutoMpNoMpRequest = 0x80;
inline constexpr std::uint8_t kAutoMpMpRequest = 0x81;

// Board command codes.
enum AutoMpBoardCommand : int {
  kBoardGetSsdStatus = 1,
  kBoardPowerOn = 2,
  kBoardPowerOff = 3,
  kBoardCleanPlug = 4,
  kBoardGetPlug = 5,
  kBoardBootLoader = 6,
  kBoardCleanLoader = 7,
  kBoardElectric = 8,
  kBoardSetLoopBack = 9,
  kBoardClearLoopBack = 10,
};

struct Auto_MP_PortInfo {
  std::uint8_t ucDevNum = kAutoMpNoDevice;  // port index of the drive bound here
  std::uint8_t ucRelinkMax = 1;
  std::uint8_t ucRelinkCnt = 0;
  std::uint8_t ucSsdSts = 0;  // 1: an SSD sits in the port
  std::uint8_t ucPowerSts = kAutoMpPowerOff;
  std::uint8_t ucLinkSts = kAutoMpNotLinked;
  std::uint8_t ucMpSts = kAutoMpNoResult;
  std::uint8_t ucPlugNum = 0;  // 1: re-inserted since the flag was last cleared
  std::uint8_t ucLock = 0;
  std::uint16_t wElectric = 0;  // 1/100 mA
  std::array<std::uint32_t, 3> dwLinkTime{};
  std::array<std::uint8_t, 12> DiskNumber{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint8_t cDriveLetter = 0xFF;
  std::uint8_t ucFwTestSel = kAutoMpFwNotSelected;
  std::uint8_t ucFwTestSts = kAutoMpFwNone;
  std::uint8_t ucRdtSts = kAutoMpRdtNone;
};

struct Auto_MP_DiskEntry {
  std::uint32_t DeviceType = 0;
  std::uint32_t DeviceNumber = 0;
  std::uint32_t DriveLetter = 0;
};

struct Auto_MP_Info {
  std::string sHidPath;
  std::array<Auto_MP_PortInfo, kAutoMpPortCount> PortInfo{};
  std::uint8_t ucCurPort = 0;
  std::uint8_t ucLinkNum = 0;
  std::uint8_t ucOnlineNum = 0;
  std::uint8_t ucEmptyNum = kAutoMpPortCount;
  std::uint8_t ucUnlockNum = 0;
  std::array<std::uint8_t, kAutoMpPortCount> ucUnlockList{};
  std::uint8_t ucDevConnectNum = 0;
  std::uint8_t ucLinkFailNum = 0;
  // Drives seen during a re-enumeration. Room for sixteen: with eight, a further drive could be
  // left out and then bound to the port being linked.
  std::array<std::uint8_t, 16> ucRelistDev{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint8_t ucRelistCnt = 0;
  std::uint8_t bRun = 0;
  std::uint8_t bFirstPoll = 1;
  std::uint8_t bWaitLink = 0;
  std::uint8_t bRelist = 0;
  std::uint8_t bErr = 0;
  std::uint8_t bCheckFwPending = 0;
  std::uint8_t ucArrivalSts = kAutoMpWaitArrival;
  std::uint8_t ucMpReq = kAutoMpNoMpRequest;
  std::uint8_t AutoMpFunc = 0;
  std::uint8_t AutoMpBootLoader = 0;
  std::uint8_t AutoMpElecDetect = 0;
  std::uint8_t AutoMpPcieLoopBack = 0;
  std::uint8_t AutoMpMode = 0;
  std::uint8_t AutoMpDeviceQuantity = 0;
  std::uint8_t AutoMpCheckFW = 0;
  float AutoMpElecThold = 0.0f;
  std::uint32_t dwErrLine = 0;
  std::array<Auto_MP_DiskEntry, kAutoMpDiskTableSize> DiskTbl{};
  std::uint8_t ucDiskCnt = 0;
};

using AutoMpPortBytes = std::array<std::uint8_t, kAutoMpPortCount>;
// Shows a port's state on the window: (code, port); see the window's status panels.
using AutoMpShowDevSts = std::function<void(int code, int port)>;

// Resets the cycle state: every port record and the record's cycle fields. The HID path, the
// currents, the link times, mode, quantity, check-FW, threshold, dwErrLine and the disk table
// keep their values.
void Init_Auto_MP_Info(Auto_MP_Info& info);
// Resets port p's record as Init_Auto_MP_Info does.
void Clean_Dev_Info(Auto_MP_Info& info, int p);

// The eight [Setting] keys of the main INI text (a missing key reads 7). The reader stores the
// low byte of the first seven and the threshold as a float; the writer writes the record's values
// (the threshold truncated toward zero) into the main text and replaces their own lines of the
// settings file `file`, every other line staying as it stands there. With no file given, or none
// on disk, only the main text takes them (returns 1); otherwise it returns whether the file was
// written. With `as_read` (the values as read from a damaged file the operator kept), only the keys
// whose value differs from it are written: the others stay as the file has them.
void Read_AutoMP_Setting_From_Ini(Auto_MP_Info& info, const std::string& file);
// The settings file keeps the threshold as a whole number: a threshold the file cannot hold
// (negative, not a number, or 2^31 and above) is refused with this message before anything is
// written or run.
inline constexpr float kAutoMpThresholdLimit = 2147483648.0f;  // 2^31
inline constexpr const char* kAutoMpThresholdRange = "Elec Threshold must be 0 to 2147483520.";
bool ThresholdFitsFile(float threshold);
int Write_AutoMP_Setting_To_Ini(const Auto_MP_Info& info, const std::string& file,
                                const Auto_MP_Info* as_read = nullptr);

// The record's lock among the station's threads and the main window's calls into the record
// (discovery's Get_Dev_port, a run's verdicts, the sorting poll's results). A station thread holds
// it for its whole routine (HoldRecord) and lets it go (ReleaseRecord) for what it waits on: its
// waits, the discovery it asks of the main window, long drive commands and each board exchange
// with the power change before it, so a call of the main window never waits for a board that does
// not answer or for the drives a power change waits for.
class HoldRecord {
 public:
  explicit HoldRecord(std::mutex& mutex);
  ~HoldRecord();
  HoldRecord(const HoldRecord&) = delete;
  HoldRecord& operator=(const HoldRecord&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Releases the calling thread's record lock for its scope (nothing when the thread holds none).
class ReleaseRecord {
 public:
  ReleaseRecord();
  ~ReleaseRecord();
  ReleaseRecord(const ReleaseRecord&) = delete;
  ReleaseRecord& operator=(const ReleaseRecord&) = delete;

 private:
  std::unique_lock<std::mutex>* lock_;
};

// The three steps of every command.
bool Consist_Stm32_CMD(std::uint8_t* frame, int command, const std::uint8_t* ports, int size);
bool Excute_Stm32_CMD(Auto_MP_Info& info, std::uint8_t* frame);
bool Check_Stm32_CMD(Auto_MP_Info& info, const std::uint8_t* frame, int size, int command);
// Stores the reply data of commands 1 (SSD present), 5 (plug flags) and 8 (currents).
void Refresh_Dev_Status(Auto_MP_Info& info, const std::uint8_t* data, int command);

// The ten commands; false when the frame cannot be built, the exchange fails or the reply is
// not the board's answer to this command.
bool Get_HidDev_SSD_status(Auto_MP_Info& info);
bool Power_On_HidDev(Auto_MP_Info& info, const AutoMpPortBytes& ports);      // 1 = on, 0 = leave
bool Power_Off_HidDev(Auto_MP_Info& info, const AutoMpPortBytes& ports);     // 0 = off, 1 = leave
bool Clean_Plug_Num_HidDev(Auto_MP_Info& info, const AutoMpPortBytes& ports);  // 1 = clear
bool Get_Plug_Num_HidDev(Auto_MP_Info& info);
bool Boot_Into_Loader_Mode(Auto_MP_Info& info);
bool Clean_Loader_Status(Auto_MP_Info& info);
bool Electric_Detect_Status(Auto_MP_Info& info);
bool Boot_Pcie_LB_Mode(Auto_MP_Info& info, const AutoMpPortBytes& ports);   // 1 = loop-back
bool Clear_Pcie_LB_Mode(Auto_MP_Info& info, const AutoMpPortBytes& ports);  // 0 = clear

// Single-port and all-port wrappers. The power wrappers record the requested state before the
// command is sent, so it stays even when the command fails.
bool Power_On_Single_Hid_Dev(Auto_MP_Info& info, int p);
bool Power_Off_Single_Hid_Dev(Auto_MP_Info& info, int p);
bool Power_On_All_HidDev(Auto_MP_Info& info);
bool Power_Off_All_HidDev(Auto_MP_Info& info);
bool Clean_Dev_Plug_Num(Auto_MP_Info& info, int p);
bool Single_Boot_Loop_Back_Mode(Auto_MP_Info& info, int p);
bool Single_Clear_Loop_Back_Mode(Auto_MP_Info& info, int p);
// Resets, clears the plug flag of and shows OFF-LINE every re-inserted port. Always true.
bool Check_Ssd_plug_Status(Auto_MP_Info& info, const AutoMpShowDevSts& show);

}  // namespace station
