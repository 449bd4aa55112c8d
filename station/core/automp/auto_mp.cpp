#include "station/core/automp/auto_mp.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/thread_control.h"
#include "qxlib/base/instance.h"
#include "qxlib/base/trace.h"
#include "qxlib/config/ini_engine.h"
#include "qxlib/transport/usb_enum.h"
#include "station/core/run/discovery.h"

namespace station {

namespace {

constexpr std::uint8_t kRequestMagic = 0xAA;
constexpr std::uint8_t kReplyMagic = 0xBB;
constexpr int kFrameHeader = 10;  // magic, code, eight port bytes
constexpr int kElectricFrame = 2 + 2 * kAutoMpPortCount;  // magic, code, eight 16-bit currents

// One exchange at a time reaches the board, whichever thread sends it.
std::mutex g_board_mutex;

// The record lock the calling station thread holds for its routine (null: none).
thread_local std::unique_lock<std::mutex>* t_record_lock = nullptr;

void TraceValues(unsigned v0, unsigned v1, unsigned v2, unsigned v3, unsigned v4, unsigned v5, unsigned v6,
                 unsigned v7) {
  DebugPrint("Cmd value :%d,%d,%d,%d,%d,%d,%d,%d\r\n", v0, v1, v2, v3, v4, v5, v6, v7);
}

AutoMpPortBytes Filled(std::uint8_t value) {
  AutoMpPortBytes bytes;
  bytes.fill(value);
  return bytes;
}

// Port p carries `mine`, every other port `others`.
AutoMpPortBytes OnePort(int p, std::uint8_t mine, std::uint8_t others) {
  AutoMpPortBytes bytes = Filled(others);
  if (p >= 0 && p < kAutoMpPortCount) bytes[p] = mine;
  return bytes;
}

bool ValidPort(int p) { return p >= 0 && p < kAutoMpPortCount; }

// The station cuts the power of board port p: a drive run there that comes back with the power
// is no new arrival to the auto test.
void HoldThroughPowerCut(const Auto_MP_Info& info, int p) {
  const std::uint8_t port = info.PortInfo[p].ucDevNum;
  HoldDriveRunThroughPowerCut(port == kAutoMpNoDevice ? 0 : port, p);
}

// Commands that change a port's supply or its PCIe link: what a drive under a command would lose.
bool ChangesPower(int command) {
  return command == kBoardPowerOn || command == kBoardPowerOff || command == kBoardSetLoopBack ||
         command == kBoardClearLoopBack;
}

// The paths of the drives whose supply or link the command changes: the drive bound to each port
// it switches (as the linking bound it, by its port of the station; that port is a place on the
// USB tree, so whatever drive sits there now is the board port's). Empty, which the power gate
// reads as every drive, when a switched port's drive is not known: a drive the main window's own
// discovery found in a port the station has not linked, or a port whose drive is not discovered.
std::vector<std::string> SwitchedDrives(const Auto_MP_Info& info, int command, const AutoMpPortBytes& ports) {
  const std::uint8_t switched = command == kBoardPowerOn || command == kBoardSetLoopBack ? 1 : 0;
  std::vector<std::string> paths;
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    if (ports[p] != switched) continue;
    const std::uint8_t port = info.PortInfo[p].ucDevNum;
    if (port == kAutoMpNoDevice || port >= kPortCount) return {};
    const char* path = AP_Instance[port].pDevicePath;
    if (path == nullptr || *path == '\0') return {};
    paths.emplace_back(path);
  }
  return paths;
}

bool SendCommand(Auto_MP_Info& info, int command, const AutoMpPortBytes& ports) {
  std::uint8_t frame[kAutoMpFrameSize] = {};
  if (!Consist_Stm32_CMD(frame, command, ports.data(), kAutoMpFrameSize)) {
    DebugPrint("#########Consist_Stm32_CMD ERR\r\n");
    return false;
  }
  const bool changes_power = ChangesPower(command);
  const std::vector<std::string> drives = changes_power ? SwitchedDrives(info, command, ports) : std::vector<std::string>{};
  // The one place every power change passes: it waits until no command is open on the drives of
  // the ports it switches, and none starts on them until the board has answered.
  std::optional<platform::PowerChange> change;
  bool answered = false;
  {
    // The wait for the drives and the exchange (up to the board's reply time-out) run with the
    // record let go; the reply goes into the record once it is held again.
    ReleaseRecord released;
    if (changes_power) {
      change.emplace(drives);
      if (!*change) {
        DebugPrint("#########Power change not made: the thread was stopped while commands were open\r\n");
        return false;
      }
    }
    answered = Excute_Stm32_CMD(info, frame);
  }
  if (!answered) {
    DebugPrint("#########Excute_Stm32_CMD ERR\r\n");
    return false;
  }
  if (!Check_Stm32_CMD(info, frame, kAutoMpFrameSize, command)) {
    DebugPrint("#########Check_Stm32_CMD ERR\r\n");
    return false;
  }
  return true;
}

struct SettingKey {
  const char* key;
  std::uint8_t Auto_MP_Info::*field;  // null: the threshold
};

constexpr SettingKey kSettingKeys[] = {
    {"AutoMpFunc", &Auto_MP_Info::AutoMpFunc},
    {"AutoMpMode", &Auto_MP_Info::AutoMpMode},
    {"AutoMpDeviceQuantity", &Auto_MP_Info::AutoMpDeviceQuantity},
    {"AutoMpCheckFW", &Auto_MP_Info::AutoMpCheckFW},
    {"AutoMpBootLoader", &Auto_MP_Info::AutoMpBootLoader},
    {"AutoMpElecDetect", &Auto_MP_Info::AutoMpElecDetect},
    {"AutoMpPcieLoopBack", &Auto_MP_Info::AutoMpPcieLoopBack},
    {"AutoMpElecThold", nullptr},
};
constexpr int kMissingKeyValue = 7;

}  // namespace

HoldRecord::HoldRecord(std::mutex& mutex) : lock_(mutex) { t_record_lock = &lock_; }

HoldRecord::~HoldRecord() { t_record_lock = nullptr; }

ReleaseRecord::ReleaseRecord() : lock_(t_record_lock != nullptr && t_record_lock->owns_lock() ? t_record_lock : nullptr) {
  if (lock_ != nullptr) lock_->unlock();
}

ReleaseRecord::~ReleaseRecord() {
  if (lock_ != nullptr) lock_->lock();
}

void Init_Auto_MP_Info(Auto_MP_Info& info) {
  for (int p = 0; p < kAutoMpPortCount; ++p) Clean_Dev_Info(info, p);
  const Auto_MP_Info fresh;
  info.ucCurPort = fresh.ucCurPort;
  info.ucLinkNum = fresh.ucLinkNum;
  info.ucOnlineNum = fresh.ucOnlineNum;
  info.ucEmptyNum = fresh.ucEmptyNum;
  info.ucUnlockNum = fresh.ucUnlockNum;
  info.ucUnlockList = fresh.ucUnlockList;
  info.ucDevConnectNum = fresh.ucDevConnectNum;
  info.ucLinkFailNum = fresh.ucLinkFailNum;
  info.ucRelistDev = fresh.ucRelistDev;
  info.ucRelistCnt = fresh.ucRelistCnt;
  // The flags that the main window's device events and result calls read from other threads are
  // written whole.
  const auto store = [](std::uint8_t& field, std::uint8_t value) { std::atomic_ref<std::uint8_t>(field).store(value); };
  store(info.bRun, fresh.bRun);
  info.bFirstPoll = fresh.bFirstPoll;
  store(info.bWaitLink, fresh.bWaitLink);
  info.bRelist = fresh.bRelist;
  info.bErr = fresh.bErr;
  store(info.bCheckFwPending, fresh.bCheckFwPending);
  store(info.ucArrivalSts, fresh.ucArrivalSts);
  info.ucMpReq = fresh.ucMpReq;
  info.AutoMpFunc = fresh.AutoMpFunc;
  info.AutoMpBootLoader = fresh.AutoMpBootLoader;
  info.AutoMpElecDetect = fresh.AutoMpElecDetect;
  info.AutoMpPcieLoopBack = fresh.AutoMpPcieLoopBack;
}

void Clean_Dev_Info(Auto_MP_Info& info, int p) {
  if (!ValidPort(p)) return;
  Auto_MP_PortInfo& port = info.PortInfo[p];
  Auto_MP_PortInfo fresh;
  fresh.wElectric = port.wElectric;
  fresh.dwLinkTime = port.dwLinkTime;
  port = fresh;
}

void Read_AutoMP_Setting_From_Ini(Auto_MP_Info& info, const std::string& /*file*/) {
  for (const SettingKey& setting : kSettingKeys) {
    const int value = IniReadInt("Setting", setting.key, kMissingKeyValue);
    if (setting.field != nullptr) {
      info.*setting.field = static_cast<std::uint8_t>(value);
    } else {
      info.AutoMpElecThold = static_cast<float>(value);
    }
  }
}

bool ThresholdFitsFile(float threshold) { return threshold >= 0.0f && threshold < kAutoMpThresholdLimit; }

int Write_AutoMP_Setting_To_Ini(const Auto_MP_Info& info, const std::string& file, const Auto_MP_Info* as_read) {
  // A threshold the file's whole number cannot hold is never converted: nothing is written.
  if (!ThresholdFitsFile(info.AutoMpElecThold)) {
    DebugPrint("######### - Write_AutoMP_Setting_To_Ini - threshold %f does not fit the file; nothing written\n",
               static_cast<double>(info.AutoMpElecThold));
    return 0;
  }
  std::vector<qx::IniWrite> writes;
  const auto value_of = [](const Auto_MP_Info& record, const SettingKey& setting) {
    return setting.field != nullptr ? record.*setting.field : static_cast<int>(std::trunc(record.AutoMpElecThold));
  };
  for (const SettingKey& setting : kSettingKeys) {
    // A key the station left as it was read stays as the file has it (a damaged line kept).
    if (as_read != nullptr && value_of(info, setting) == value_of(*as_read, setting)) continue;
    writes.push_back({"Setting", setting.key, std::to_string(value_of(info, setting))});
  }
  if (writes.empty()) return 1;
  // The main text takes them for the next whole save of the settings. The file gets only its own
  // eight lines: the main text is the settings file loaded last as it then stood, and saving it
  // whole would put back a serial counter the runs since have moved on, or another file's
  // settings, with the defaults a damaged file's load filled in.
  qx::IniWriteStrings(writes);
  if (file.empty() || !std::filesystem::exists(file)) {
    DebugPrint("######### - Write_AutoMP_Setting_To_Ini - no settings file to write; the exit's save takes them\n");
    return 1;
  }
  DebugPrint("######### - Write_AutoMP_Setting_To_Ini - %s takes the station's keys\n", file.c_str());
  return qx::IniWriteStringsToFile(file, writes);
}

bool Consist_Stm32_CMD(std::uint8_t* frame, int command, const std::uint8_t* ports, int size) {
  if (frame == nullptr || ports == nullptr || size < kFrameHeader) {
    DebugPrint("CMD SZ ERR\r\n");
    return false;
  }
  if (command < kBoardGetSsdStatus || command > kBoardClearLoopBack) {
    DebugPrint("Cmd Type no Exist \r\n");
    return false;
  }
  frame[0] = kRequestMagic;
  frame[1] = static_cast<std::uint8_t>(command);
  std::memcpy(frame + 2, ports, kAutoMpPortCount);
  frame[10] = 0;
  return true;
}

bool Excute_Stm32_CMD(Auto_MP_Info& info, std::uint8_t* frame) {
  // A thread asked to stop sends nothing more to the board.
  if (platform::StopRequested()) return false;
  std::lock_guard<std::mutex> lock(g_board_mutex);
  return HidWriteRead(info.sHidPath, frame, kAutoMpFrameSize, true);
}

bool Check_Stm32_CMD(Auto_MP_Info& info, const std::uint8_t* frame, int size, int command) {
  // Each reply is read up to its own end: the currents reply carries two bytes per port.
  const int needed = command == kBoardElectric ? kElectricFrame : kFrameHeader;
  if (frame == nullptr || size < needed) {
    DebugPrint("CMD SZ ERR\r\n");
    return false;
  }
  if (frame[0] != kReplyMagic || frame[1] != command) {
    DebugPrint("Cmd frame error \r\n");
    TraceValues(frame[0], frame[1], frame[2], frame[3], frame[4], frame[5], frame[6], frame[7]);
    return false;
  }
  switch (command) {
    case kBoardGetSsdStatus:
    case kBoardGetPlug:
    case kBoardElectric:
      Refresh_Dev_Status(info, frame + 2, command);
      return true;
    case kBoardPowerOn:
    case kBoardPowerOff:
    case kBoardCleanPlug:
    case kBoardBootLoader:
    case kBoardCleanLoader:
    case kBoardSetLoopBack:
    case kBoardClearLoopBack:
      return true;
    default:
      DebugPrint("Cmd Type no Exist \r\n");
      return false;
  }
}

void Refresh_Dev_Status(Auto_MP_Info& info, const std::uint8_t* data, int command) {
  DebugPrint("#########Refresh_Dev_Status\r\n");
  auto& ports = info.PortInfo;
  switch (command) {
    case kBoardGetSsdStatus:
      for (int p = 0; p < kAutoMpPortCount; ++p) {
        ports[p].ucSsdSts = data[p];
        if (data[p] == 0) ForgetBoardPortDrive(p);  // the SSD was taken out
      }
      TraceValues(ports[0].ucSsdSts, ports[1].ucSsdSts, ports[2].ucSsdSts, ports[3].ucSsdSts, ports[4].ucSsdSts,
                  ports[5].ucSsdSts, ports[6].ucSsdSts, ports[7].ucSsdSts);
      break;
    case kBoardGetPlug:
      for (int p = 0; p < kAutoMpPortCount; ++p) {
        ports[p].ucPlugNum = data[p];
        if (data[p] == 1) ForgetBoardPortDrive(p);  // an SSD was put in since the flag was cleared
      }
      TraceValues(ports[0].ucPlugNum, ports[1].ucPlugNum, ports[2].ucPlugNum, ports[3].ucPlugNum, ports[4].ucPlugNum,
                  ports[5].ucPlugNum, ports[6].ucPlugNum, ports[7].ucPlugNum);
      break;
    case kBoardElectric:
      for (int p = 0; p < kAutoMpPortCount; ++p) {
        ports[p].wElectric = static_cast<std::uint16_t>(data[2 * p] | (data[2 * p + 1] << 8));
      }
      TraceValues(ports[0].wElectric, ports[1].wElectric, ports[2].wElectric, ports[3].wElectric, ports[4].wElectric,
                  ports[5].wElectric, ports[6].wElectric, ports[7].wElectric);
      break;
    default:
      break;
  }
}

bool Get_HidDev_SSD_status(Auto_MP_Info& info) {
  DebugPrint("#########Get_HidDev_SSD_status\r\n");
  return SendCommand(info, kBoardGetSsdStatus, Filled(0xFF));
}

bool Power_On_HidDev(Auto_MP_Info& info, const AutoMpPortBytes& ports) {
  DebugPrint("#########Power_On_HidDev\r\n");
  return SendCommand(info, kBoardPowerOn, ports);
}

bool Power_Off_HidDev(Auto_MP_Info& info, const AutoMpPortBytes& ports) {
  DebugPrint("#########Power_Off_HidDev\r\n");
  return SendCommand(info, kBoardPowerOff, ports);
}

bool Clean_Plug_Num_HidDev(Auto_MP_Info& info, const AutoMpPortBytes& ports) {
  DebugPrint("#########Clean_Plug_Num_HidDev\r\n");
  return SendCommand(info, kBoardCleanPlug, ports);
}

bool Get_Plug_Num_HidDev(Auto_MP_Info& info) {
  DebugPrint("#########Check_Plug_HidDev\r\n");
  return SendCommand(info, kBoardGetPlug, Filled(0xFF));
}

bool Boot_Into_Loader_Mode(Auto_MP_Info& info) {
  DebugPrint("#########Boot_Into_Loader_Mode\r\n");
  return SendCommand(info, kBoardBootLoader, Filled(0xFF));
}

bool Clean_Loader_Status(Auto_MP_Info& info) {
  DebugPrint("#########Clean_Loader_Status\r\n");
  return SendCommand(info, kBoardCleanLoader, Filled(1));
}

bool Electric_Detect_Status(Auto_MP_Info& info) {
  DebugPrint("#########Electric_Detect_Status\r\n");
  return SendCommand(info, kBoardElectric, Filled(0xFF));
}

bool Boot_Pcie_LB_Mode(Auto_MP_Info& info, const AutoMpPortBytes& ports) {
  DebugPrint("#########Set_Pcie_LB_Mode\r\n");
  return SendCommand(info, kBoardSetLoopBack, ports);
}

bool Clear_Pcie_LB_Mode(Auto_MP_Info& info, const AutoMpPortBytes& ports) {
  DebugPrint("#########Clear_Pcie_LB_Mode\r\n");
  return SendCommand(info, kBoardClearLoopBack, ports);
}

bool Power_On_Single_Hid_Dev(Auto_MP_Info& info, int p) {
  DebugPrint("#########Power_On_Single_Hid_Dev\r\n");
  if (ValidPort(p)) info.PortInfo[p].ucPowerSts = kAutoMpPowerOn;
  return Power_On_HidDev(info, OnePort(p, 1, 0));
}

bool Power_Off_Single_Hid_Dev(Auto_MP_Info& info, int p) {
  DebugPrint("#########Power_Off_Single_Hid_Dev\r\n");
  if (ValidPort(p)) {
    info.PortInfo[p].ucPowerSts = kAutoMpPowerOff;
    HoldThroughPowerCut(info, p);
  }
  return Power_Off_HidDev(info, OnePort(p, 0, 1));
}

bool Power_On_All_HidDev(Auto_MP_Info& info) {
  for (auto& port : info.PortInfo) port.ucPowerSts = kAutoMpPowerOn;
  return Power_On_HidDev(info, Filled(1));
}

bool Power_Off_All_HidDev(Auto_MP_Info& info) {
  DebugPrint("#########Power_Off_All_HidDev\r\n");
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    info.PortInfo[p].ucPowerSts = kAutoMpPowerOff;
    HoldThroughPowerCut(info, p);
  }
  return Power_Off_HidDev(info, Filled(0));
}

bool Clean_Dev_Plug_Num(Auto_MP_Info& info, int p) {
  DebugPrint("#########Clean_Dev_Plug_Num\r\n");
  return Clean_Plug_Num_HidDev(info, OnePort(p, 1, 0));
}

bool Single_Boot_Loop_Back_Mode(Auto_MP_Info& info, int p) {
  DebugPrint("#########Single_Boot_Loop_Back_Mode\r\n");
  return Boot_Pcie_LB_Mode(info, OnePort(p, 1, 0));
}

bool Single_Clear_Loop_Back_Mode(Auto_MP_Info& info, int p) {
  DebugPrint("#########Single_Clear_Loop_Back_Mode\r\n");
  return Clear_Pcie_LB_Mode(info, OnePort(p, 0, 1));
}

bool Check_Ssd_plug_Status(Auto_MP_Info& info, const AutoMpShowDevSts& show) {
  DebugPrint("#########Check_Ssd_plug_Status\r\n");
  if (!Get_Plug_Num_HidDev(info)) {
    DebugPrint("#########Get_Plug_Num_HidDev fail\r\n");
    return true;
  }
  AutoMpPortBytes mask = Filled(0);
  for (int p = 0; p < kAutoMpPortCount; ++p) {
    if (info.PortInfo[p].ucPlugNum != 1) continue;
    Clean_Dev_Info(info, p);
    mask[p] = 1;
    Clean_Plug_Num_HidDev(info, mask);
    if (show) show(0, p);
  }
  return true;
}

}  // namespace station
