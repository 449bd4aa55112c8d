/*
 * Moves the station's settings between the main INI text and the global records, driven by one
 * table with a row per key. A read takes the rows of a group in table order and stores each value
 * through its FieldRef once the row's rule has adjusted it. A write takes the rows with a rank, in
 * rank order, and hands their texts to the engine in one list. ReadMainIni loads the file before
 * the reads, WriteMainIni saves it after the writes. The check and the repair judge the same rows
 * against the same text and expect the records to have been read from it.
 */
#include "qxlib/config/settings_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "qxlib/config/ini_engine.h"
#include "qxlib/config/profile_ini.h"
#include "qxlib/base/parameter_records.h"
#include "qxlib/base/settings_records.h"
#include "qxlib/base/trace.h"

namespace qx {

// Holds the values of the Station rows. The table refers to its members directly, so it has to be
// an object that lives as long as the program.
StationIniKeys g_StationIniKeys;

// Reads the field at its own width and widens it without a sign: an 8-bit field that was set to -1
// comes back as 255, not as 0xFFFFFFFF. A caller that wants the signed reading of a 32-bit field
// casts the result itself.
std::uint32_t FieldRef::Get() const {
  switch (type_) {
    case Type::U8:
      return *static_cast<std::uint8_t*>(ptr_);
    case Type::U16:
      return *static_cast<std::uint16_t*>(ptr_);
    case Type::U32:
      return *static_cast<std::uint32_t*>(ptr_);
    // A text field and the empty reference have no number. They read as 0 here and Set passes over
    // them, so neither is touched through a pointer of the wrong type.
    case Type::None:
    case Type::Text:
      break;
  }
  return 0;
}

// Keeps the low bits that fit the field and reports nothing: 300 into an 8-bit field leaves 300 -
// 256 = 44. Such a value is recognised elsewhere, by RangeOf and FaultOf, which look at the text
// of the key.
void FieldRef::Set(std::uint32_t value) const {
  switch (type_) {
    case Type::U8:
      *static_cast<std::uint8_t*>(ptr_) = static_cast<std::uint8_t>(value);
      break;
    case Type::U16:
      *static_cast<std::uint16_t*>(ptr_) = static_cast<std::uint16_t>(value);
      break;
    case Type::U32:
      *static_cast<std::uint32_t*>(ptr_) = value;
      break;
    case Type::None:
    case Type::Text:
      break;
  }
}

std::string FieldRef::GetText() const {
  if (type_ != Type::Text) return std::string();
  const char* text = static_cast<const char*>(ptr_);
  // The search for the closing zero stops at the field's size, so a field filled to its last byte
  // still gives a text of at most text_size_ characters.
  return std::string(text, ::strnlen(text, text_size_));
}

void FieldRef::SetText(std::string_view text) const {
  if (type_ != Type::Text) return;
  char* data = static_cast<char*>(ptr_);
  // One byte is reserved for the closing zero: a field of 8 bytes takes 7 characters of a longer
  // text and drops the rest. The field needs at least one byte for this to hold.
  const std::size_t count = text.size() < text_size_ - 1 ? text.size() : text_size_ - 1;
  std::memcpy(data, text.data(), count);
  // Clears the whole tail and not just one byte, so nothing of a longer earlier text stays in the
  // record behind the new one.
  std::memset(data + count, 0, text_size_ - count);
}

namespace {

// Takes the member by reference, so the FieldRef made from it points at the live record and not at
// a copy. The member's own type decides the width that Get and Set use later.
template <typename T>
FieldRef Ref(T& field) {
  return FieldRef(field);
}
// Used by the DieReMap row, whose value is spread over several arrays. The functions that reach
// for a row's field test that rule first, and a new one has to do the same.
FieldRef NoField() { return FieldRef(); }

// Lists the rows in reading order; the write rank is separate, and 0 means that no group writer
// writes the key. Group and section can differ: EnPSID belongs to group Setting but stands in
// [FwSetting], and EnKeepSmartInfo is the reverse. A key name alone does not identify a row, as
// EnSuperDie and RDTSearchRange occur in two sections with separate fields. Ranks must differ
// within a group, because the sort that uses them keeps no order between equals. Defaults are in
// the unit of the file, so TimeOut has 200 for minutes.
std::vector<SettingsKey> BuildTable() {
  using G = IniGroup;
  using K = IniKind;
  using F = IniFormat;
  using R = IniRule;
  using U = IniUse;
  // group, section, key, kind, default, text default, field, write rank, write format, rule, read,
  // use (a drive's when not given)
  std::vector<SettingsKey> table = {
      {G::Setting, "Setting", "MPVersion", K::Int, 0, nullptr, Ref(AP_INIState.MPVersion), 0, F::Dec, R::None, true, U::Window},
      {G::Setting, "Setting", "TimeOut", K::Int, 200, nullptr, Ref(AP_INIState.TimeOut), 0, F::Dec, R::TimeOutMinutes, true},
      {G::Setting, "Setting", "ConnectDevNum", K::Int, 0, nullptr, Ref(AP_INIState.ConnectDevNum), 0, F::Dec, R::None, true},
      {G::Setting, "Setting", "EnKeepPFormatSetting", K::Int, 0, nullptr, Ref(AP_INIState.EnKeepPFormatSetting), 1, F::Dec, R::None, true},
      {G::Setting, "Setting", "TMCFolder", K::Text, 0, "Default", Ref(AP_INIState.TMCFolder), 2, F::Text, R::None, true},
      {G::Setting, "Setting", "ToolMode", K::Int, 0, nullptr, Ref(AP_INIState.ToolMode), 3, F::Dec, R::None, true},
      {G::Setting, "Setting", "EnNoCheckBridge", K::Int, 0, nullptr, Ref(AP_OtSet.EnNoCheckBridge), 0, F::Dec, R::None, true},
      {G::Setting, "Setting", "EnNoCheckPartition", K::Int, 0, nullptr, Ref(AP_INIState.EnNoCheckPartition), 0, F::Dec, R::None, true},
      {G::Setting, "Setting", "EnDeleteVolumeBeforeMP", K::Int, 0, nullptr, Ref(AP_INIState.EnDeleteVolumeBeforeMP), 8, F::Dec, R::None, true},
      {G::Setting, "Setting", "DelVolumeMode", K::Int, 0, nullptr, Ref(AP_INIState.DelVolumeMode), 9, F::Dec, R::None, true},
      {G::Setting, "Setting", "BarCodeInputMode", K::Int, 0, nullptr, Ref(AP_INIState.BarCodeInputMode), 0, F::Dec, R::None, true},
      {G::Setting, "Setting", "BarCodeInputMaxCnt", K::Int, 0, nullptr, Ref(AP_INIState.BarCodeInputMaxCnt), 0, F::Dec, R::None, true},
      {G::Setting, "Setting", "DevicePanelStyle", K::Int, 0, nullptr, Ref(AP_INIState.DevicePanelStyle), 4, F::Dec, R::None, true, U::Window},
      {G::Setting, "Setting", "WindowSizeMode", K::Int, 0, nullptr, Ref(AP_INIState.WindowSizeMode), 5, F::Dec, R::None, true, U::Window},
      {G::Setting, "Setting", "EnWatermark", K::Int, 0, nullptr, Ref(AP_INIState.EnWatermark), 0, F::Dec, R::None, true, U::Window},
      {G::Setting, "Setting", "WatermarkLocation", K::Int, 0, nullptr, Ref(AP_INIState.WatermarkLocation), 0, F::Dec, R::None, true, U::Window},
      {G::Setting, "Setting", "WatermarkString", K::Text, 0, "Watermark String", Ref(AP_INIState.WatermarkString), 0, F::Text, R::None, true, U::Window},
      {G::Setting, "Setting", "EnZezavaSNtoEUI64", K::Int, 0, nullptr, Ref(AP_INIState.EnZezavaSNtoEUI64), 0, F::Dec, R::None, true, U::Serial},
      {G::Setting, "FwSetting", "EnPSID", K::Int, 0, nullptr, Ref(AP_INIState.EnPSID), 0, F::Dec, R::None, true},
      {G::Setting, "Setting", "EnSelectTMCParam", K::Int, 0, nullptr, Ref(AP_INIState.EnSelectTMCParam), 6, F::Dec, R::None, true},
      {G::Setting, "Setting", "FWOneBinName", K::Text, 0, "***.bin", Ref(AP_INIState.FWOneBinName), 7, F::Text, R::None, true},
      {G::TestItems, "TestItems", "EnFlashModule", K::Int, 1, nullptr, Ref(AP_INIState.TestItemFlags[1]), 0, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "CheckFlashMask", K::Int, 63, nullptr, Ref(AP_INIState.CheckFlashMask), 1, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCheckFlashID", K::Int, 1, nullptr, Ref(AP_INIState.EnCheckFlashID), 2, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCheckModuleCHCE", K::Int, 1, nullptr, Ref(AP_INIState.EnCheckModuleCHCE), 3, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnBusTest", K::Int, 0, nullptr, Ref(AP_INIState.TestItemFlags[3]), 4, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnFlashTest", K::Int, 0, nullptr, Ref(AP_INIState.TestItemFlags[4]), 5, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCheckSRAM", K::Int, 1, nullptr, Ref(AP_INIState.EnCheckSRAM), 6, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCheckLDPC", K::Int, 1, nullptr, Ref(AP_INIState.EnCheckLDPC), 7, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCalibration", K::Int, 1, nullptr, Ref(AP_INIState.EnCalibration), 8, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCheckNandReset", K::Int, 1, nullptr, Ref(AP_INIState.EnCheckNandReset), 9, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCheckDataPath", K::Int, 1, nullptr, Ref(AP_INIState.EnCheckDataPath), 10, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCheckDQS", K::Int, 1, nullptr, Ref(AP_INIState.EnCheckDQS), 11, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "FlashTestDQSValidRange", K::Int, 0, nullptr, Ref(AP_INIState.FlashTestDQSValidRange), 12, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "FlashTestDQSLoop", K::Int, 1, nullptr, Ref(AP_INIState.FlashTestDQSLoop), 13, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "FlashTestDataPathThreshold", K::Int, 0, nullptr, Ref(AP_INIState.FlashTestDataPathThreshold), 14, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "FlashTestDataPathLoop", K::Int, 1, nullptr, Ref(AP_INIState.FlashTestDataPathLoop), 15, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCheckNandTime", K::Int, 0, nullptr, Ref(AP_INIState.EnCheckNandTime), 16, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnEraseAllBlocks", K::Int, 0, nullptr, Ref(AP_INIState.TestItemFlags[6]), 17, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnPreFormat", K::Int, 0, nullptr, Ref(AP_INIState.TestItemFlags[7]), 18, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnDownload", K::Int, 0, nullptr, Ref(AP_INIState.TestItemFlags[8]), 19, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnUpload", K::Int, 0, nullptr, Ref(AP_INIState.TestItemFlags[9]), 0, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnRWTest", K::Int, 0, nullptr, Ref(AP_INIState.TestItemFlags[10]), 20, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCheckTables", K::Int, 0, nullptr, Ref(AP_INIState.TestItemFlags[11]), 21, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCheckRDTFW", K::Int, 0, nullptr, Ref(AP_INIState.TestItemFlags[13]), 22, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnSortingLine", K::Int, 0, nullptr, Ref(AP_INIState.TestItemFlags[12]), 23, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnModifyDeviceInfo", K::Int, 0, nullptr, Ref(AP_INIState.TestItemFlags[34]), 0, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "CopyImagePath", K::Text, 0, "", Ref(AP_INIState.CopyImagePath), 0, F::Text, R::None, true},
      {G::TestItems, "TestItems", "EnGenImage", K::Int, 0, nullptr, Ref(AP_INIState.EnGenImage), 0, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCheckTemperature", K::Int, 0, nullptr, Ref(AP_INIState.TestItemFlags[17]), 24, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "CheckMaxTemperatureValue", K::Int, 0, nullptr, Ref(AP_INIState.CheckMaxTemperatureValue), 25, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCheckSnLength", K::Int, 0, nullptr, Ref(AP_INIState.EnCheckSnLength), 0, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "CheckSnLengthValue", K::Int, 12, nullptr, Ref(AP_INIState.CheckSnLengthValue), 0, F::Dec, R::AtMost20, true},
      {G::TestItems, "TestItems", "CheckPPIDLengthValue", K::Int, 23, nullptr, Ref(AP_INIState.CheckPPIDLengthValue), 0, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnCheckRemap", K::Int, 0, nullptr, Ref(AP_INIState.EnCheckRemap), 0, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "EnDramTest", K::Int, 0, nullptr, Ref(AP_INIState.TestItemFlags[5]), 26, F::Dec, R::None, true},
      {G::TestItems, "TestItems", "DRAMTestMode", K::Text, 0, "Normal", Ref(AP_INIState.DRAMTestMode), 27, F::Text, R::None, true},
      {G::TestItems, "TestItems", "RDTSearchRange", K::Int, 1, nullptr, Ref(AP_INIState.RDTSearchRange), 0, F::Dec, R::None, true},
      {G::DeviceSetting, "DeviceSetting", "SerialNum", K::Text, 0, "0123456789", Ref(AP_INIState.SerialNum), 1, F::Text, R::None, true, U::Serial},
      {G::DeviceSetting, "DeviceSetting", "TargetSerialNum", K::Text, 0, "0123456789", Ref(AP_INIState.TargetSerialNum), 2, F::Text, R::None, true, U::Serial},
      {G::DeviceSetting, "DeviceSetting", "SerialNumString", K::Text, 0, "%%%%%%%#############", Ref(AP_INIState.SerialNumString), 3, F::Text, R::None, true, U::Serial},
      {G::DeviceSetting, "DeviceSetting", "FirmwareVer", K::Text, 0, "12345678", Ref(AP_INIState.FirmwareVer), 5, F::Text, R::None, true},
      {G::DeviceSetting, "DeviceSetting", "ModelNum", K::Text, 0, "KQ NVMe SSD", Ref(AP_INIState.ModelNum), 4, F::Text, R::None, true},
      {G::DeviceSetting, "DeviceSetting", "OUI", K::Text, 0, "000000", Ref(AP_INIState.OUI), 6, F::Text, R::None, true, U::Serial},
      {G::DeviceSetting, "DeviceSetting", "EUI64", K::Text, 0, "0000000000000000", Ref(AP_INIState.EUI64), 7, F::Text, R::None, true, U::Serial},
      {G::DeviceSetting, "DeviceSetting", "SNLength", K::Int, 13, nullptr, Ref(AP_INIState.SNLength), 14, F::Dec, R::None, true, U::Serial},
      {G::DeviceSetting, "DeviceSetting", "SNInputMode", K::Int, 0, nullptr, Ref(AP_INIState.SNInputMode), 15, F::Dec, R::None, true, U::Serial},
      {G::DeviceSetting, "DeviceSetting", "EnMaxSN", K::Int, 0, nullptr, Ref(AP_INIState.EnMaxSN), 16, F::Dec, R::None, true, U::Serial},
      {G::DeviceSetting, "DeviceSetting", "MaxSerialNum", K::Text, 0, "9999999999", Ref(AP_INIState.MaxSerialNum), 17, F::Text, R::None, true, U::Serial},
      {G::DeviceSetting, "DeviceSetting", "EnSNMountTime", K::Int, 0, nullptr, Ref(AP_INIState.EnSNMountTime), 18, F::Dec, R::None, true, U::Serial},
      {G::DeviceSetting, "DeviceSetting", "VendorID", K::Hex, 0x1E4B, nullptr, Ref(AP_INIState.VendorID), 8, F::Hex04, R::None, true},
      {G::DeviceSetting, "DeviceSetting", "DeviceID", K::Hex, 0x1001, nullptr, Ref(AP_INIState.DeviceID), 9, F::Hex04, R::None, true},
      {G::DeviceSetting, "DeviceSetting", "SubSysVendorID", K::Hex, 0x1E4B, nullptr, Ref(AP_INIState.SubSysVendorID), 10, F::Hex04, R::None, true},
      {G::DeviceSetting, "DeviceSetting", "SubSysID", K::Hex, 0x1001, nullptr, Ref(AP_INIState.SubSysID), 11, F::Hex04, R::None, true},
      {G::DeviceSetting, "DeviceSetting", "NVMeVendorID", K::Hex, 0x1E4B, nullptr, Ref(AP_INIState.NVMeVendorID), 12, F::Hex04, R::None, true},
      {G::DeviceSetting, "DeviceSetting", "NVMeSubSysVendorID", K::Hex, 0x1E4B, nullptr, Ref(AP_INIState.NVMeSubSysVendorID), 13, F::Hex04, R::None, true},
      {G::DeviceSetting, "DeviceSetting", "DramProfile", K::Int, 0, nullptr, Ref(AP_INIState.DramProfile), 19, F::Dec, R::None, true},
      {G::DeviceSetting, "DeviceSetting", "MPTCodeBlkThreshold", K::Int, 0, nullptr, Ref(AP_INIState.MPTCodeBlkThreshold), 20, F::Dec, R::None, true},
      {G::DeviceSetting, "DeviceSetting", "EnZuzIDCode", K::Int, 0, nullptr, Ref(AP_INIState.EnZuzIDCode), 0, F::Dec, R::None, true},
      {G::DeviceSetting, "DeviceSetting", "ExtParaFile", K::Text, 0, "Para_NULL.ini", Ref(AP_INIState.ExtParaFile), 21, F::Text, R::None, true},
      {G::DeviceSetting, "DeviceSetting", "MSID", K::Text, 0, "ZENTRAVA", Ref(AP_INIState.MSID), 0, F::Text, R::None, true},
      {G::FlashSetting, "FlashSetting", "ExtFlashFile", K::Text, 0, "Flash.ini", Ref(AP_INIState.ExtFlashFile), 1, F::Text, R::WriteIfNotEmpty, true},
      {G::FlashSetting, "FlashSetting", "FlashUniName", K::Text, 0, "WBG", Ref(AP_INIState.FlashUniName), 2, F::Text, R::None, true},
      {G::FlashSetting, "FlashSetting", "Channel", K::Int, 8, nullptr, Ref(AP_INIState.Channel), 3, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "Bank", K::Int, 2, nullptr, Ref(AP_INIState.Bank), 4, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "FwBankSet0", K::Int, 0, nullptr, Ref(AP_INIState.FwBankSet[0]), 5, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "FwBankSet1", K::Int, 1, nullptr, Ref(AP_INIState.FwBankSet[1]), 6, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "FwBankSet2", K::Int, 2, nullptr, Ref(AP_INIState.FwBankSet[2]), 7, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "FwBankSet3", K::Int, 3, nullptr, Ref(AP_INIState.FwBankSet[3]), 8, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "FwChannelSet0", K::Int, 0, nullptr, Ref(AP_INIState.FwChannelSet[0]), 9, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "FwChannelSet1", K::Int, 1, nullptr, Ref(AP_INIState.FwChannelSet[1]), 10, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "FwChannelSet2", K::Int, 2, nullptr, Ref(AP_INIState.FwChannelSet[2]), 11, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "FwChannelSet3", K::Int, 3, nullptr, Ref(AP_INIState.FwChannelSet[3]), 12, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "FwChannelSet4", K::Int, 4, nullptr, Ref(AP_INIState.FwChannelSet[4]), 13, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "FwChannelSet5", K::Int, 5, nullptr, Ref(AP_INIState.FwChannelSet[5]), 14, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "FwChannelSet6", K::Int, 6, nullptr, Ref(AP_INIState.FwChannelSet[6]), 15, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "FwChannelSet7", K::Int, 7, nullptr, Ref(AP_INIState.FwChannelSet[7]), 16, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "DefaultTiming", K::Int, 0, nullptr, Ref(AP_INIState.DefaultTiming), 17, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "BestTiming", K::Int, 0, nullptr, Ref(AP_INIState.BestTiming), 18, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "Clock", K::Int, 33, nullptr, Ref(AP_INIState.Clock), 19, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "SelectOnfi4", K::Int, 0, nullptr, Ref(AP_INIState.SelectOnfi4), 0, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "SandiskBic4ChangeID", K::Int, 0, nullptr, Ref(AP_INIState.SandiskBic4ChangeID), 0, F::Dec, R::None, true},
      {G::FlashSetting, "FlashSetting", "DieReMap", K::Text, 0, "00", NoField(), 20, F::Text, R::DieReMap, true},
      {G::FwSetting, "FwSetting", "EnExtendBlock", K::Int, 0, nullptr, Ref(AP_INIState.EnExtendBlock), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "DefPercentage", K::Int, 30, nullptr, Ref(AP_INIState.DefPercentage), 1, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "ResPercentage", K::Int, 68, nullptr, Ref(AP_INIState.ResPercentage), 2, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "DiffRatioRange", K::Int, 38, nullptr, Ref(AP_INIState.DiffRatioRange), 3, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "ManualDefPercentage", K::Int, 0, nullptr, Ref(AP_INIState.ManualDefPercentage), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnKeepEraseCount", K::Int, 0, nullptr, Ref(AP_INIState.EnKeepEraseCount), 4, F::Dec, R::None, true},
      {G::FwSetting, "Setting", "EnKeepSmartInfo", K::Int, 0, nullptr, Ref(AP_INIState.EnKeepSmartInfo), 5, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MergeBUNUM", K::Int, 5, nullptr, Ref(AP_INIState.MergeBUNUM), 7, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "LastBadRation", K::Int, 10, nullptr, Ref(AP_INIState.LastBadRation), 8, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "IDEMACapacity", K::Int, 32, nullptr, Ref(AP_INIState.IDEMACapacity), 9, F::Dec, R::CapacityTenths, true},
      {G::FwSetting, "FwSetting", "ManufactureID", K::Hex, 0x0, nullptr, Ref(AP_INIState.ManufactureID), 16, F::Hex08, R::None, true},
      {G::FwSetting, "FwSetting", "ProductionID", K::Hex, 0x0, nullptr, Ref(AP_INIState.ProductionID), 17, F::Hex08, R::None, true},
      {G::FwSetting, "FwSetting", "RefreshFreq", K::Int, 0, nullptr, Ref(AP_INIState.RefreshFreq), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "LimitNVMeSpeed", K::Int, 52, nullptr, Ref(AP_INIState.LimitNVMeSpeed), 24, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CloseBlockRefreshThreshold", K::Int, 0, nullptr, Ref(AP_INIState.CloseBlockRefreshThreshold), 25, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "HeaderBlockRefreshThreshold", K::Int, 0, nullptr, Ref(AP_INIState.HeaderBlockRefreshThreshold), 26, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "LDPCRate1ReadEmptyThreshold", K::Int, 78, nullptr, Ref(AP_FwSet.LDPCRate1ReadEmptyThreshold), 10, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "LDPCRate2ReadEmptyThreshold", K::Int, 72, nullptr, Ref(AP_FwSet.LDPCRate2ReadEmptyThreshold), 11, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "LDPCRate3ReadEmptyThreshold", K::Int, 66, nullptr, Ref(AP_FwSet.LDPCRate3ReadEmptyThreshold), 12, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "LDPCRate4ReadEmptyThreshold", K::Int, 36, nullptr, Ref(AP_FwSet.LDPCRate4ReadEmptyThreshold), 13, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "ecnt_thrshd0", K::Int, 500, nullptr, Ref(AP_INIState.ecnt_thrshd0), 27, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "ecnt_thrshd1", K::Int, 500, nullptr, Ref(AP_INIState.ecnt_thrshd1), 28, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "ecnt_thrshd2", K::Int, 500, nullptr, Ref(AP_INIState.ecnt_thrshd2), 29, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "ecnt_thrshd3", K::Int, 500, nullptr, Ref(AP_INIState.ecnt_thrshd3), 30, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "throttle_max_dies", K::Int, 32, nullptr, Ref(AP_INIState.throttle_max_dies), 31, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "throttle_min_dies", K::Int, 16, nullptr, Ref(AP_INIState.throttle_min_dies), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "throttle_lv_high", K::Int, 90, nullptr, Ref(AP_INIState.throttle_lv_high), 32, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "throttle_lv_mid", K::Int, 65, nullptr, Ref(AP_INIState.throttle_lv_mid), 33, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "throttle_HYST", K::Int, 5, nullptr, Ref(AP_INIState.throttle_HYST), 34, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "TempDiff", K::Int, 0, nullptr, Ref(AP_INIState.TempDiff), 35, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "ThrottleLevel", K::Int, 0, nullptr, Ref(AP_INIState.ThrottleLevel), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "G1_Emphasis", K::Hex, 0xFF000, nullptr, Ref(AP_INIState.G1_Emphasis), 18, F::Hex08, R::None, true},
      {G::FwSetting, "FwSetting", "G1_Amplitude", K::Hex, 0x536006, nullptr, Ref(AP_INIState.G1_Amplitude), 19, F::Hex08, R::None, true},
      {G::FwSetting, "FwSetting", "G2_Emphasis", K::Hex, 0xFF000, nullptr, Ref(AP_INIState.G2_Emphasis), 20, F::Hex08, R::None, true},
      {G::FwSetting, "FwSetting", "G2_Amplitude", K::Hex, 0x536006, nullptr, Ref(AP_INIState.G2_Amplitude), 21, F::Hex08, R::None, true},
      {G::FwSetting, "FwSetting", "G3_Emphasis", K::Hex, 0xFF000, nullptr, Ref(AP_INIState.G3_Emphasis), 22, F::Hex08, R::None, true},
      {G::FwSetting, "FwSetting", "G3_Amplitude", K::Hex, 0x536006, nullptr, Ref(AP_INIState.G3_Amplitude), 23, F::Hex08, R::None, true},
      {G::FwSetting, "FwSetting", "FWBlkQnty", K::Int, 21, nullptr, Ref(AP_INIState.FWBlkQnty), 37, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "TBLBlkQnty", K::Int, 0, nullptr, Ref(AP_INIState.TBLBlkQnty), 38, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "FixSLC_BU", K::Int, 0, nullptr, Ref(AP_INIState.FixSLC_BU), 36, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "GoodSuperBlockNum", K::Int, 0, nullptr, Ref(AP_INIState.GoodSuperBlockNum), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CodeBlockThreshold", K::Int, 0, nullptr, Ref(AP_INIState.CodeBlockThreshold), 39, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "Read_Disturb", K::Int, 0, nullptr, Ref(AP_INIState.Read_Disturb), 40, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "Read_Disturb_Head", K::Int, 0, nullptr, Ref(AP_INIState.Read_Disturb_Head), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "SWLThreshold", K::Int, 64, nullptr, Ref(AP_INIState.SWLThreshold), 85, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "SwitchEcThreshold", K::Int, 64, nullptr, Ref(AP_INIState.SwitchEcThreshold), 86, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CutType", K::Int, 0, nullptr, Ref(AP_INIState.CutType), 87, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "DisableLPS", K::Int, 1, nullptr, Ref(AP_INIState.DisableLPS), 88, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "RemapEnable", K::Int, 1, nullptr, Ref(AP_INIState.RemapEnable), 14, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnPowerLossDetect", K::Int, 0, nullptr, Ref(AP_INIState.EnPowerLossDetect), 49, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnPowerLossProtect", K::Int, 0, nullptr, Ref(AP_INIState.EnPowerLossProtect), 50, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnWriteProtectAbort", K::Int, 0, nullptr, Ref(AP_INIState.EnWriteProtectAbort), 51, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnWriteProtectGPIO", K::Int, 1, nullptr, Ref(AP_INIState.EnWriteProtectGPIO), 52, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnQuickErase", K::Int, 0, nullptr, Ref(AP_INIState.EnQuickErase), 53, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnableUartOutput", K::Int, 1, nullptr, Ref(AP_INIState.EnableUartOutput), 54, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnPowerState0", K::Int, 0, nullptr, Ref(AP_INIState.EnPowerState0), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnPowerState1", K::Int, 0, nullptr, Ref(AP_INIState.EnPowerState1), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnPowerState2", K::Int, 0, nullptr, Ref(AP_INIState.EnPowerState2), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnPowerState3", K::Int, 0, nullptr, Ref(AP_INIState.EnPowerState3), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnPowerState4", K::Int, 0, nullptr, Ref(AP_INIState.EnPowerState4), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "ASPM_Mode", K::Int, 0, nullptr, Ref(AP_INIState.ASPM_Mode), 55, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnASPM_L1_1", K::Int, 0, nullptr, Ref(AP_INIState.EnASPM_L1_1), 56, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnASPM_L1_2", K::Int, 0, nullptr, Ref(AP_INIState.EnASPM_L1_2), 57, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "SecurityMode", K::Int, 0, nullptr, Ref(AP_INIState.SecurityMode), 58, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CurSecuritySetting", K::Int, 0, nullptr, Ref(AP_INIState.CurSecuritySetting), 59, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnAES", K::Int, 0, nullptr, Ref(AP_INIState.EnAES), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnIEEE", K::Int, 0, nullptr, Ref(AP_INIState.EnIEEE), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnE2E", K::Int, 0, nullptr, Ref(AP_INIState.EnE2E), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnDeviceSleep", K::Int, 0, nullptr, Ref(AP_INIState.EnDeviceSleep), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnDisableLBA48", K::Int, 0, nullptr, Ref(AP_INIState.EnDisableLBA48), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnTrimCmd", K::Int, 1, nullptr, Ref(AP_INIState.EnTrimCmd), 15, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "NBTFlushPairPage", K::Int, 0, nullptr, Ref(AP_FwSet.NBTFlushPairPage), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnRegMap", K::Int, 0, nullptr, Ref(AP_FwSet.EnRegMap), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CustomerID", K::Int, 1, nullptr, Ref(AP_FwSet.CustomerID), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CustomizeUserLBA", K::Int, 0, nullptr, Ref(AP_FwSet.CustomizeUserLBA), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnIoPadTimingSettingProfile", K::Int, 0, nullptr, Ref(AP_FwSet.EnIoPadTimingSettingProfile), 43, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "Set_Timingmode", K::Int, 0, nullptr, Ref(AP_FwSet.Set_Timingmode), 44, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "SetFeatureSettingProfile", K::Int, 0, nullptr, Ref(AP_FwSet.SetFeatureSettingProfile), 106, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "IdleFlushTime", K::Int, -1, nullptr, Ref(AP_INIState.IdleFlushTime), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnSPI", K::Int, 0, nullptr, Ref(AP_INIState.EnSPI), 45, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "SPI_IPC_Config", K::Int, 0, nullptr, Ref(AP_FwSet.SPI_IPC_Config), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnLDRAttriBit", K::Int, 7, nullptr, Ref(AP_INIState.EnLDRAttriBit), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnDevavadSmartC7", K::Int, 0, nullptr, Ref(AP_INIState.EnDevavadSmartC7), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "DisableHIPM", K::Int, 0, nullptr, Ref(AP_INIState.DisableHIPM), 65, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "DisableDIPM", K::Int, 0, nullptr, Ref(AP_INIState.DisableDIPM), 66, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "HSPDThreshold", K::Int, 10, nullptr, Ref(AP_FwSet.HSPDThreshold), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "RemapFilter", K::Int, 0, nullptr, Ref(AP_INIState.RemapFilter), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "RemapThreshold", K::Int, 0, nullptr, Ref(AP_INIState.RemapThreshold), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "VirtRemapThreshold", K::Int, 0, nullptr, Ref(AP_INIState.VirtRemapThreshold), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "RmpPartialTHR", K::Int, 0, nullptr, Ref(AP_INIState.RmpPartialTHR), 116, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnSuperDie", K::Int, 0, nullptr, Ref(AP_INIState.EnSuperDie), 46, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "DisableSmartC2", K::Int, 0, nullptr, Ref(AP_INIState.DisableSmartC2), 60, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnAssertionHang", K::Int, 0, nullptr, Ref(AP_INIState.EnAssertionHang), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "IdleHandleTime", K::Int, 30, nullptr, Ref(AP_FwSet.IdleHandleTime), 0, F::Dec, R::AtLeast5, true},
      {G::FwSetting, "FwSetting", "ThermalSensorType", K::Int, 0, nullptr, Ref(AP_FwSet.ThermalSensorType), 67, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MaxThermal", K::Int, 60, nullptr, Ref(AP_INIState.MaxThermal), 61, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MinThermal", K::Int, 40, nullptr, Ref(AP_INIState.MinThermal), 62, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CusCurThermal", K::Int, 30, nullptr, Ref(AP_INIState.CusCurThermal), 64, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "ThermalScale", K::Int, 5, nullptr, Ref(AP_INIState.ThermalScale), 63, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "ThermalDegreeBase", K::Int, 30, nullptr, Ref(AP_INIState.ThermalDegreeBase), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "PureSLC", K::Int, 0, nullptr, Ref(AP_INIState.PureSLC), 47, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "PureTLC", K::Int, 0, nullptr, Ref(AP_INIState.PureTLC), 48, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "NoOpCode", K::Int, 0, nullptr, Ref(AP_INIState.NoOpCode), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CapacitySectorHigh", K::Int, 0, nullptr, Ref(AP_INIState.CapacitySectorHigh), 41, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CapacitySectorLow", K::Int, 0, nullptr, Ref(AP_INIState.CapacitySectorLow), 42, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "NVMeQNumShift", K::Int, 0, nullptr, Ref(AP_INIState.NVMeQNumShift), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "NVMeQDepth", K::Int, 0, nullptr, Ref(AP_INIState.NVMeQDepth), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPChannel", K::Int, 4, nullptr, Ref(AP_INIState.MPChannel), 68, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPBank", K::Int, 1, nullptr, Ref(AP_INIState.MPBank), 69, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPFwBankSet0", K::Int, 0, nullptr, Ref(AP_INIState.MPFwBankSet[0]), 70, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPFwBankSet1", K::Int, 1, nullptr, Ref(AP_INIState.MPFwBankSet[1]), 71, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPFwBankSet2", K::Int, 2, nullptr, Ref(AP_INIState.MPFwBankSet[2]), 72, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPFwBankSet3", K::Int, 3, nullptr, Ref(AP_INIState.MPFwBankSet[3]), 73, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPFwChannelSet0", K::Int, 0, nullptr, Ref(AP_INIState.MPFwChannelSet[0]), 74, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPFwChannelSet1", K::Int, 1, nullptr, Ref(AP_INIState.MPFwChannelSet[1]), 75, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPFwChannelSet2", K::Int, 2, nullptr, Ref(AP_INIState.MPFwChannelSet[2]), 76, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPFwChannelSet3", K::Int, 3, nullptr, Ref(AP_INIState.MPFwChannelSet[3]), 77, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPFwChannelSet4", K::Int, 4, nullptr, Ref(AP_INIState.MPFwChannelSet[4]), 78, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPFwChannelSet5", K::Int, 5, nullptr, Ref(AP_INIState.MPFwChannelSet[5]), 79, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPFwChannelSet6", K::Int, 6, nullptr, Ref(AP_INIState.MPFwChannelSet[6]), 80, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MPFwChannelSet7", K::Int, 7, nullptr, Ref(AP_INIState.MPFwChannelSet[7]), 81, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "DMT_Qnty", K::Int, 5, nullptr, Ref(AP_INIState.DMT_Qnty), 82, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "QBT_Qnty", K::Int, 3, nullptr, Ref(AP_INIState.QBT_Qnty), 83, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CHK_PTR", K::Int, 0, nullptr, Ref(AP_INIState.CHK_PTR), 89, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnVD", K::Int, 0, nullptr, Ref(AP_INIState.EnVD), 84, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "VDieRaidNum", K::Int, 0, nullptr, Ref(AP_INIState.VDieRaidNum), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EraseAllType", K::Int, 0, nullptr, Ref(AP_INIState.EraseAllType), 90, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CheckEraseAllBBNum", K::Int, 0, nullptr, Ref(AP_INIState.CheckEraseAllBBNum), 91, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnPageRaid", K::Int, 0, nullptr, Ref(AP_INIState.EnPageRaid), 111, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "PageRaidRate", K::Int, 64, nullptr, Ref(AP_INIState.PageRaidRate), 112, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnPlaneRaid", K::Int, 0, nullptr, Ref(AP_INIState.EnPlaneRaid), 113, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnFactoryBad", K::Int, 0, nullptr, Ref(AP_INIState.EnFactoryBad), 92, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnInheritFW", K::Int, 0, nullptr, Ref(AP_INIState.EnInheritFW), 93, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnEraseSearch", K::Int, 1, nullptr, Ref(AP_INIState.EnEraseSearch), 94, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnInheritRDT", K::Int, 0, nullptr, Ref(AP_INIState.EnInheritRDT), 95, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnInheritSorting", K::Int, 0, nullptr, Ref(AP_INIState.EnInheritSorting), 96, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnAutoInherit", K::Int, 0, nullptr, Ref(AP_INIState.EnAutoInherit), 97, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CheckRDTMode", K::Int, 0, nullptr, Ref(AP_INIState.CheckRDTMode), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CodeIdx", K::Int, 0, nullptr, Ref(AP_INIState.CodeIdx), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "bVirCntPerDie", K::Int, 1, nullptr, Ref(AP_INIState.bVirCntPerDie), 0, F::Dec, R::NotZero, true},
      {G::FwSetting, "FwSetting", "bVirTblPerDie", K::Int, 1, nullptr, Ref(AP_INIState.bVirTblPerDie), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "DramSize", K::Int, 0, nullptr, Ref(AP_INIState.DramSize), 98, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnDRAMless", K::Int, 0, nullptr, Ref(AP_INIState.EnDRAMless), 99, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "FWUpdate", K::Int, 4, nullptr, Ref(AP_INIState.FWUpdate), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "WarningTempThreshold", K::Int, 0, nullptr, Ref(AP_INIState.WarningTempThreshold), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "CriticalTempThreshold", K::Int, 0, nullptr, Ref(AP_INIState.CriticalTempThreshold), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "MaxTimeFirmwareActivation", K::Int, 0, nullptr, Ref(AP_INIState.MaxTimeFirmwareActivation), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnableHMB", K::Int, 0, nullptr, Ref(AP_INIState.EnableHMB), 100, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnUnbalance", K::Int, 0, nullptr, Ref(AP_INIState.EnUnbalance), 101, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "NandTempSelect", K::Int, 0, nullptr, Ref(AP_INIState.NandTempSelect), 102, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "NandTempLow", K::Int, 0, nullptr, Ref(AP_INIState.NandTempLow), 104, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "NandTempHigh", K::Int, 0, nullptr, Ref(AP_INIState.NandTempHigh), 103, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "NandTempBasic", K::Int, 0, nullptr, Ref(AP_INIState.NandTempBasic), 105, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "EnPartialTbl", K::Int, 0, nullptr, Ref(AP_INIState.EnPartialTbl), 6, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "PartialRemapPolicy", K::Int, 0, nullptr, Ref(AP_INIState.PartialRemapPolicy), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "RmpPoolRatio", K::Int, 50, nullptr, Ref(AP_INIState.RmpPoolRatio), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "HM_LBBTh", K::Int, 0, nullptr, Ref(AP_INIState.HM_LBBTh), 107, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "HM_PFTh", K::Int, 0, nullptr, Ref(AP_INIState.HM_PFTh), 108, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "HM_EFTh", K::Int, 0, nullptr, Ref(AP_INIState.HM_EFTh), 109, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "HM_ECCTh", K::Int, 0, nullptr, Ref(AP_INIState.HM_ECCTh), 110, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "PS3_WAIT_IDLEPRO_TIME", K::Int, 6, nullptr, Ref(AP_INIState.PS3_WAIT_IDLEPRO_TIME), 114, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "PS4_WAIT_IDLEPRO_TIME", K::Int, 15, nullptr, Ref(AP_INIState.PS4_WAIT_IDLEPRO_TIME), 115, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "RW_Loading", K::Int, 0, nullptr, Ref(AP_INIState.RW_Loading), 0, F::Dec, R::None, true},
      {G::FwSetting, "FwSetting", "FWRemapTest", K::Int, 0, nullptr, Ref(AP_INIState.FWRemapTest), 0, F::Dec, R::None, true},
      {G::RDSetting, "RDSetting", "DumpDebugFile", K::Int, 0, nullptr, Ref(AP_OtSet.DumpDebugFile), 0, F::Dec, R::None, true},
      {G::RDSetting, "RDSetting", "DumpPftFile", K::Int, 0, nullptr, Ref(AP_OtSet.DumpPftFile), 0, F::Dec, R::None, true},
      {G::RDSetting, "RDSetting", "EnBinEraseBuild", K::Int, 0, nullptr, Ref(AP_INIState.EnBinEraseBuild), 0, F::Dec, R::None, true},
      {G::RDSetting, "RDSetting", "MptFunBitMap", K::Hex, 0x0, nullptr, Ref(AP_INIState.MptFunBitMap), 0, F::Hex08, R::None, true},
      {G::RDSetting, "RDSetting", "DisableMptLog", K::Hex, 0x1E, nullptr, Ref(AP_INIState.DisableMptLog), 0, F::Hex08, R::None, true},
      {G::RDSetting, "RDSetting", "SetIF", K::Int, 0, nullptr, Ref(AP_INIState.SetIF), 0, F::Dec, R::None, true},
      {G::RDSetting, "RDSetting", "TestMode", K::Int, 0, nullptr, Ref(AP_INIState.TestMode), 0, F::Dec, R::None, true},
      {G::RDSetting, "RDSetting", "PerPlaneBad", K::Int, 0, nullptr, Ref(AP_INIState.PerPlaneBad), 0, F::Dec, R::None, true},
      {G::RDSetting, "RDSetting", "NoCheckTablesBeforeDownloadCode", K::Int, 0, nullptr, Ref(AP_OtSet.NoCheckTablesBeforeDownloadCode), 0, F::Dec, R::None, true},
      {G::RDSetting, "RDSetting", "GDPFunBitMap", K::Hex, 0x0, nullptr, Ref(AP_INIState.GDPFunBitMap), 0, F::Hex08, R::None, true},
      {G::RDSetting, "RDSetting", "InheritAnt", K::Int, 0, nullptr, Ref(AP_INIState.InheritAnt), 0, F::Dec, R::None, true},
      {G::RDSetting, "RDSetting", "EnWritePageToAllDie", K::Int, 0, nullptr, Ref(AP_INIState.EnWritePageToAllDie), 0, F::Dec, R::None, true},
      {G::RDSetting, "RDSetting", "AutoDetectForceLoadGDP", K::Int, 0, nullptr, Ref(AP_INIState.AutoDetectForceLoadGDP), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "FastRDTSort", K::Int, 0, nullptr, Ref(AP_RDT_Param.FastRDTSort), 1, F::Dec, R::None, true},
      {G::RDT, "RDT", "SLC_CustomPageLevel", K::Int, 0, nullptr, Ref(AP_RDT_Param.SLC_CustomPageLevel), 2, F::Dec, R::None, true},
      {G::RDT, "RDT", "TLC_CustomPageLevel", K::Int, 0, nullptr, Ref(AP_RDT_Param.TLC_CustomPageLevel), 3, F::Dec, R::None, true},
      {G::RDT, "RDT", "CustomFullBlockUStar", K::Int, 0, nullptr, Ref(AP_RDT_Param.CustomFullBlockUStar), 4, F::Dec, R::None, true},
      {G::RDT, "RDT", "CustomFullBlockUEnd", K::Int, 0, nullptr, Ref(AP_RDT_Param.CustomFullBlockUEnd), 5, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnEraseAll", K::Int, 1, nullptr, Ref(AP_RDT_Param.EnEraseAll), 6, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnScanFactoryBad", K::Int, 1, nullptr, Ref(AP_RDT_Param.EnScanFactoryBad), 7, F::Dec, R::None, true},
      {G::RDT, "RDT", "SkipEraseStatus", K::Int, 0, nullptr, Ref(AP_RDT_Param.SkipEraseStatus), 8, F::Dec, R::None, true},
      {G::RDT, "RDT", "SkipProgStatus", K::Int, 0, nullptr, Ref(AP_RDT_Param.SkipProgStatus), 9, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnNANDTestLoop", K::Int, 1, nullptr, Ref(AP_RDT_Param.EnNANDTestLoop), 10, F::Dec, R::None, true},
      {G::RDT, "RDT", "NANDTotalTestLoops", K::Int, 2, nullptr, Ref(AP_RDT_Param.NANDTotalTestLoops), 11, F::Dec, R::None, true},
      {G::RDT, "RDT", "NAND_NonSLCTestLoops", K::Int, 1, nullptr, Ref(AP_RDT_Param.NAND_NonSLCTestLoops), 12, F::Dec, R::None, true},
      {G::RDT, "RDT", "NAND_SLCTestLoops", K::Int, 1, nullptr, Ref(AP_RDT_Param.NAND_SLCTestLoops), 13, F::Dec, R::None, true},
      {G::RDT, "RDT", "NonSLCReadLoop", K::Int, 1, nullptr, Ref(AP_RDT_Param.NonSLCReadLoop), 14, F::Dec, R::None, true},
      {G::RDT, "RDT", "SLCReadLoop", K::Int, 1, nullptr, Ref(AP_RDT_Param.SLCReadLoop), 15, F::Dec, R::None, true},
      {G::RDT, "RDT", "SortMaxReadFailBlock", K::Int, 40, nullptr, Ref(AP_RDT_Param.SortMaxReadFailBlock), 16, F::Dec, R::None, true},
      {G::RDT, "RDT", "SortPgFailPerPlane", K::Int, 40, nullptr, Ref(AP_RDT_Param.SortPgFailPerPlane), 17, F::Dec, R::None, true},
      {G::RDT, "RDT", "SortEraseFailPerPlane", K::Int, 40, nullptr, Ref(AP_RDT_Param.SortEraseFailPerPlane), 18, F::Dec, R::None, true},
      {G::RDT, "RDT", "SortMaxBadBlockPerPlane", K::Int, 40, nullptr, Ref(AP_RDT_Param.SortMaxBadBlockPerPlane), 19, F::Dec, R::None, true},
      {G::RDT, "RDT", "SortMaxBadBlockPerDie", K::Int, 148, nullptr, Ref(AP_RDT_Param.SortMaxBadBlockPerDie), 20, F::Dec, R::None, true},
      {G::RDT, "RDT", "RdtMaxFactoryBadBlockPerDie", K::Int, 208, nullptr, Ref(AP_RDT_Param.RdtMaxFactoryBadBlockPerDie), 21, F::Dec, R::None, true},
      {G::RDT, "RDT", "SortAllBadBlockPerDrive", K::Int, 148, nullptr, Ref(AP_RDT_Param.SortAllBadBlockPerDrive), 22, F::Dec, R::None, true},
      {G::RDT, "RDT", "SortEraseFailPerDrive", K::Int, 148, nullptr, Ref(AP_RDT_Param.SortEraseFailPerDrive), 23, F::Dec, R::None, true},
      {G::RDT, "RDT", "SortProgFailPerDrive", K::Int, 148, nullptr, Ref(AP_RDT_Param.SortProgFailPerDrive), 24, F::Dec, R::None, true},
      {G::RDT, "RDT", "LDPCTLCThreshold", K::Int, 80, nullptr, Ref(AP_RDT_Param.LDPCTLCThreshold), 25, F::Dec, R::None, true},
      {G::RDT, "RDT", "LDPCSLCThreshold", K::Int, 30, nullptr, Ref(AP_RDT_Param.LDPCSLCThreshold), 26, F::Dec, R::None, true},
      {G::RDT, "RDT", "LDPCMLCThreshold", K::Int, 35, nullptr, Ref(AP_RDT_Param.LDPCMLCThreshold), 27, F::Dec, R::None, true},
      {G::RDT, "RDT", "LDPCSLC_MThreshold", K::Int, 18, nullptr, Ref(AP_RDT_Param.LDPCSLC_MThreshold), 28, F::Dec, R::None, true},
      {G::RDT, "RDT", "Block_RW", K::Int, 0, nullptr, Ref(AP_RDT_Param.Block_RW), 29, F::Dec, R::None, true},
      {G::RDT, "RDT", "SaveResultLog", K::Int, 1, nullptr, Ref(AP_RDT_Param.SaveResultLog), 30, F::Dec, R::None, true},
      {G::RDT, "RDT", "DisDBG_SORT", K::Int, 0, nullptr, Ref(AP_RDT_Param.DisDBG_SORT), 31, F::Dec, R::None, true},
      {G::RDT, "RDT", "EntProgTh", K::Int, 0, nullptr, Ref(AP_RDT_Param.EntProgTh), 41, F::Dec, R::None, true},
      {G::RDT, "RDT", "wSpecialTestCase", K::Int, 0, nullptr, Ref(AP_RDT_Param.wSpecialTestCase), 42, F::Dec, R::None, true},
      {G::RDT, "RDT", "tProgThreshold", K::Int, 300, nullptr, Ref(AP_RDT_Param.tProgThreshold), 43, F::Dec, R::None, true},
      {G::RDT, "RDT", "tProgThresholdLower", K::Int, 200, nullptr, Ref(AP_RDT_Param.tProgThresholdLower), 47, F::Dec, R::None, true},
      {G::RDT, "RDT", "TLCtProgThreshold", K::Int, 1500, nullptr, Ref(AP_RDT_Param.TLCtProgThreshold), 44, F::Dec, R::None, true},
      {G::RDT, "RDT", "TLCtProgThresholdLower", K::Int, 800, nullptr, Ref(AP_RDT_Param.TLCtProgThresholdLower), 48, F::Dec, R::None, true},
      {G::RDT, "RDT", "tReadThreshold", K::Int, 70, nullptr, Ref(AP_RDT_Param.tReadThreshold), 46, F::Dec, R::None, true},
      {G::RDT, "RDT", "tReadThresholdLower", K::Int, 50, nullptr, Ref(AP_RDT_Param.tReadThresholdLower), 50, F::Dec, R::None, true},
      {G::RDT, "RDT", "TLCtReadThreshold", K::Int, 130, nullptr, Ref(AP_RDT_Param.TLCtReadThreshold), 45, F::Dec, R::None, true},
      {G::RDT, "RDT", "TLCtReadThresholdLower", K::Int, 100, nullptr, Ref(AP_RDT_Param.TLCtReadThresholdLower), 49, F::Dec, R::None, true},
      {G::RDT, "RDT", "tProgStartBU", K::Int, 0, nullptr, Ref(AP_RDT_Param.tProgStartBU), 51, F::Dec, R::None, true},
      {G::RDT, "RDT", "tProgEndBU", K::Int, 0, nullptr, Ref(AP_RDT_Param.tProgEndBU), 52, F::Dec, R::None, true},
      {G::RDT, "RDT", "TLCShiftReadCnt", K::Int, 0, nullptr, Ref(AP_RDT_Param.TLCShiftReadCnt), 53, F::Dec, R::None, true},
      {G::RDT, "RDT", "SLCShiftReadCnt", K::Int, 0, nullptr, Ref(AP_RDT_Param.SLCShiftReadCnt), 54, F::Dec, R::None, true},
      {G::RDT, "RDT", "Retrytype", K::Int, 0, nullptr, Ref(AP_RDT_Param.Retrytype), 55, F::Dec, R::None, true},
      {G::RDT, "RDT", "FRetryinERetry", K::Int, 0, nullptr, Ref(AP_RDT_Param.FRetryinERetry), 56, F::Dec, R::None, true},
      {G::RDT, "RDT", "RunSortingMode", K::Int, 0, nullptr, Ref(AP_RDT_Param.RunSortingMode), 57, F::Dec, R::None, true},
      {G::RDT, "RDT", "LED_OP", K::Int, 1, nullptr, Ref(AP_RDT_Param.LED_OP), 32, F::Dec, R::None, true},
      {G::RDT, "RDT", "LED_Feature", K::Int, 183, nullptr, Ref(AP_RDT_Param.LED_Feature), 33, F::Dec, R::None, true},
      {G::RDT, "RDT", "RunLightOn_10MilliSec", K::Int, 100, nullptr, Ref(AP_RDT_Param.RunLightOn_10MilliSec), 34, F::Dec, R::None, true},
      {G::RDT, "RDT", "RunLightOff_10MilliSec", K::Int, 100, nullptr, Ref(AP_RDT_Param.RunLightOff_10MilliSec), 35, F::Dec, R::None, true},
      {G::RDT, "RDT", "PassLightOn_10MilliSec", K::Int, 0, nullptr, Ref(AP_RDT_Param.PassLightOn_10MilliSec), 36, F::Dec, R::None, true},
      {G::RDT, "RDT", "PassLightOff_10MilliSec", K::Int, 0, nullptr, Ref(AP_RDT_Param.PassLightOff_10MilliSec), 37, F::Dec, R::None, true},
      {G::RDT, "RDT", "FailLightOn_10MilliSec", K::Int, 25, nullptr, Ref(AP_RDT_Param.FailLightOn_10MilliSec), 38, F::Dec, R::None, true},
      {G::RDT, "RDT", "FailLightOff_10MilliSec", K::Int, 25, nullptr, Ref(AP_RDT_Param.FailLightOff_10MilliSec), 39, F::Dec, R::None, true},
      {G::RDT, "RDT", "DelaySectoRun", K::Int, 0, nullptr, Ref(AP_RDT_Param.DelaySectoRun), 40, F::Dec, R::None, true},
      {G::RDT, "RDT", "YellowUnderValue", K::Int, 0, nullptr, Ref(AP_RDT_Param.YellowUnderValue), 58, F::Dec, R::None, true},
      {G::RDT, "RDT", "GreenUnderValue", K::Int, 0, nullptr, Ref(AP_RDT_Param.GreenUnderValue), 59, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnchangeLight", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnchangeLight), 60, F::Dec, R::None, true},
      {G::RDT, "RDT", "DebugMode", K::Int, 0, nullptr, Ref(AP_RDT_Param.DebugMode), 61, F::Dec, R::None, true},
      {G::RDT, "RDT", "DeBugBBPerPlane", K::Int, 40, nullptr, Ref(AP_RDT_Param.DeBugBBPerPlane), 62, F::Dec, R::None, true},
      {G::RDT, "RDT", "DeBugPgPerPlane", K::Int, 40, nullptr, Ref(AP_RDT_Param.DeBugPgPerPlane), 63, F::Dec, R::None, true},
      {G::RDT, "RDT", "DeBugErasePerPlane", K::Int, 40, nullptr, Ref(AP_RDT_Param.DeBugErasePerPlane), 64, F::Dec, R::None, true},
      {G::RDT, "RDT", "DeBugReadPerPlane", K::Int, 40, nullptr, Ref(AP_RDT_Param.DeBugReadPerPlane), 65, F::Dec, R::None, true},
      {G::RDT, "RDT", "DeBugBBPerDie", K::Int, 148, nullptr, Ref(AP_RDT_Param.DeBugBBPerDie), 66, F::Dec, R::None, true},
      {G::RDT, "RDT", "DumpRAWFile", K::Int, 0, nullptr, Ref(AP_RDT_Param.DumpRAWFile), 67, F::Dec, R::None, true},
      {G::RDT, "RDT", "GDPGetResult", K::Int, 0, nullptr, Ref(AP_RDT_Param.GDPGetResult), 68, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnRDTTask", K::Int, 1, nullptr, Ref(AP_RDT_Param.EnRDTTask), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnRDTSetRunTime", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnRDTSetRunTime), 71, F::Dec, R::None, true},
      {G::RDT, "RDT", "NANDTestTime", K::Int, 0, nullptr, Ref(AP_RDT_Param.NANDTestTime), 72, F::Dec, R::None, true},
      {G::RDT, "RDT", "DRAMTestTime", K::Int, 0, nullptr, Ref(AP_RDT_Param.DRAMTestTime), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "LED_AddLoopThFail_LightOn", K::Int, 25, nullptr, Ref(AP_RDT_Param.LED_AddLoopThFail_LightOn), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "LED_AddLoopThFail_LightOff", K::Int, 200, nullptr, Ref(AP_RDT_Param.LED_AddLoopThFail_LightOff), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "LED_OnlyLoopThFail_LightOn", K::Int, 400, nullptr, Ref(AP_RDT_Param.LED_OnlyLoopThFail_LightOn), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "LED_OnlyLoopThFail_LightOff", K::Int, 25, nullptr, Ref(AP_RDT_Param.LED_OnlyLoopThFail_LightOff), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "LED_lastLoopCheck", K::Int, 0, nullptr, Ref(AP_RDT_Param.LED_lastLoopCheck), 73, F::Dec, R::None, true},
      {G::RDT, "RDT", "bPattern_Index4UI", K::Int, 31, nullptr, Ref(AP_RDT_Param.bPattern_Index4UI), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "Pattern_Feature", K::Int, 165, nullptr, Ref(AP_RDT_Param.Pattern_Feature), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "Test_Pattern_Value1", K::Hex, 0xFFFF, nullptr, Ref(AP_RDT_Param.Test_Pattern_Value1), 0, F::Hex08, R::None, true},
      {G::RDT, "RDT", "Test_Pattern_Value2", K::Hex, 0xAA55, nullptr, Ref(AP_RDT_Param.Test_Pattern_Value2), 0, F::Hex08, R::None, true},
      {G::RDT, "RDT", "Test_Pattern_Value3", K::Hex, 0x55AA, nullptr, Ref(AP_RDT_Param.Test_Pattern_Value3), 0, F::Hex08, R::None, true},
      {G::RDT, "RDT", "Test_Pattern_Value4", K::Hex, 0xFF, nullptr, Ref(AP_RDT_Param.Test_Pattern_Value4), 0, F::Hex08, R::None, true},
      {G::RDT, "RDT", "Test_Pattern_Value5", K::Hex, 0xFF00, nullptr, Ref(AP_RDT_Param.Test_Pattern_Value5), 0, F::Hex08, R::None, true},
      {G::RDT, "RDT", "EnAutoGetNand", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnAutoGetNand), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnECCInfo", K::Int, 1, nullptr, Ref(AP_RDT_Param.EnECCInfo), 74, F::Dec, R::None, true},
      {G::RDT, "RDT", "BBTh_Bytool", K::Int, 0, nullptr, Ref(AP_RDT_Param.BBTh_Bytool), 76, F::Dec, R::None, true},
      {G::RDT, "RDT", "ShowNandStatus", K::Int, 0, nullptr, Ref(AP_RDT_Param.ShowNandStatus), 77, F::Dec, R::None, true},
      {G::RDT, "RDT", "ChecktproCount", K::Int, 0, nullptr, Ref(AP_RDT_Param.ChecktproCount), 78, F::Dec, R::None, true},
      {G::RDT, "RDT", "TproBlock1", K::Int, 10, nullptr, Ref(AP_RDT_Param.TproBlock1), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "TproBlock2", K::Int, 11, nullptr, Ref(AP_RDT_Param.TproBlock2), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "TproBlock3", K::Int, 12, nullptr, Ref(AP_RDT_Param.TproBlock3), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "TproBlock4", K::Int, 13, nullptr, Ref(AP_RDT_Param.TproBlock4), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "TproBlock5", K::Int, 14, nullptr, Ref(AP_RDT_Param.TproBlock5), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "TproBlock6", K::Int, 15, nullptr, Ref(AP_RDT_Param.TproBlock6), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "TproBlock7", K::Int, 16, nullptr, Ref(AP_RDT_Param.TproBlock7), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "TproBlock8", K::Int, 17, nullptr, Ref(AP_RDT_Param.TproBlock8), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "TproBlock9", K::Int, 18, nullptr, Ref(AP_RDT_Param.TproBlock9), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "TproBlock10", K::Int, 19, nullptr, Ref(AP_RDT_Param.TproBlock10), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnPagetProgTh", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnPagetProgTh), 79, F::Dec, R::None, true},
      {G::RDT, "RDT", "TLCtProgThAssigmPage", K::Int, 4000, nullptr, Ref(AP_RDT_Param.TLCtProgThAssigmPage), 80, F::Dec, R::None, true},
      {G::RDT, "RDT", "TLCtProgPageStart", K::Int, 0, nullptr, Ref(AP_RDT_Param.TLCtProgPageStart), 81, F::Dec, R::None, true},
      {G::RDT, "RDT", "TLCtProgPageEnd", K::Int, 10, nullptr, Ref(AP_RDT_Param.TLCtProgPageEnd), 82, F::Dec, R::None, true},
      {G::RDT, "RDT", "RetryTableIndex", K::Int, 0, nullptr, Ref(AP_RDT_Param.RetryTableIndex), 83, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnDummyRead", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnDummyRead), 84, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnRefineLDPCTh", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnRefineLDPCTh), 85, F::Dec, R::None, true},
      {G::RDT, "RDT", "SetRefineLDPCTh", K::Int, 80, nullptr, Ref(AP_RDT_Param.SetRefineLDPCTh), 86, F::Dec, R::None, true},
      {G::RDT, "RDT", "ucEnReadIDOnly", K::Int, 0, nullptr, Ref(AP_RDT_Param.ucEnReadIDOnly), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnCheckID", K::Int, 1, nullptr, Ref(AP_RDT_Param.EnCheckID), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "RDTSearchRange", K::Int, 10, nullptr, Ref(AP_RDT_Param.RDTSearchRange), 69, F::Dec, R::None, true},
      {G::RDT, "RDT", "RDTOffLineMode", K::Int, 0, nullptr, Ref(AP_RDT_Param.RDTOffLineMode), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "RdtMaxHighPageFailBlock", K::Int, 1, nullptr, Ref(AP_RDT_Param.RdtMaxHighPageFailBlock), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "EccOverStop", K::Int, 0, nullptr, Ref(AP_RDT_Param.EccOverStop), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "ZeroBitThreshold", K::Int, 0, nullptr, Ref(AP_RDT_Param.ZeroBitThreshold), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "PassLED", K::Int, 0, nullptr, Ref(AP_RDT_Param.PassLED), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "FailQuitTest", K::Int, 0, nullptr, Ref(AP_RDT_Param.FailQuitTest), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "WaitTime", K::Int, 20, nullptr, Ref(AP_RDT_Param.WaitTime), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnLTSTask", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnLTSTask), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnReRDTTask", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnReRDTTask), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "FailLEDMode", K::Int, 1, nullptr, Ref(AP_RDT_Param.FailLEDMode), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "ScreenOrder", K::Int, 1, nullptr, Ref(AP_RDT_Param.ScreenOrder), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "RdtScanBlock", K::Int, 0, nullptr, Ref(AP_RDT_Param.RdtScanBlock), 0, F::Dec, R::None, true},
      {G::RDT, "Sorting", "RdtLogPath", K::Text, 0, "", Ref(AP_RDT_Param.RdtLogPath), 0, F::Text, R::None, true},
      {G::RDT, "RDT", "EnNandIndex", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnNandIndex), 0, F::Dec, R::None, true},
      {G::RDT, "RDT", "ErrorBit_TH", K::Int, 100, nullptr, Ref(AP_RDT_Param.ErrorBit_TH), 87, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnPECycle", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnPECycle), 88, F::Dec, R::None, true},
      {G::RDT, "RDT", "PEBlockUStart", K::Int, 100, nullptr, Ref(AP_RDT_Param.PEBlockUStart), 89, F::Dec, R::None, true},
      {G::RDT, "RDT", "PEBlockUEnd", K::Int, 100, nullptr, Ref(AP_RDT_Param.PEBlockUEnd), 90, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnFastBlockCheck", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnFastBlockCheck), 91, F::Dec, R::None, true},
      {G::RDT, "RDT", "FastBlockCheckLoop", K::Int, 0, nullptr, Ref(AP_RDT_Param.FastBlockCheckLoop), 92, F::Dec, R::None, true},
      {G::RDT, "RDT", "FastBlock_CSBits", K::Int, 0, nullptr, Ref(AP_RDT_Param.FastBlock_CSBits), 93, F::Dec, R::None, true},
      {G::RDT, "RDT", "FBB_Level", K::Int, 0, nullptr, Ref(AP_RDT_Param.FBB_Level), 94, F::Dec, R::None, true},
      {G::RDT, "RDT", "PowerThrottle", K::Int, 4, nullptr, Ref(AP_RDT_Param.PowerThrottle), 70, F::Dec, R::None, true},
      {G::RDT, "RDT", "CheckRDTCode", K::Int, 1, nullptr, Ref(AP_RDT_Param.CheckRDTCode), 95, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnSuperDie", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnSuperDie), 96, F::Dec, R::None, true},
      {G::RDT, "RDT", "MarkCacheFailDie", K::Int, 0, nullptr, Ref(AP_RDT_Param.MarkCacheFailDie), 97, F::Dec, R::None, true},
      {G::RDT, "RDT", "BlockUnitStageWR", K::Int, 0, nullptr, Ref(AP_RDT_Param.BlockUnitStageWR), 98, F::Dec, R::None, true},
      {G::RDT, "RDT", "StepTestCheck", K::Int, 0, nullptr, Ref(AP_RDT_Param.StepTestCheck), 99, F::Dec, R::None, true},
      {G::RDT, "RDT", "N18ReclaimCheck", K::Int, 0, nullptr, Ref(AP_RDT_Param.N18ReclaimCheck), 100, F::Dec, R::None, true},
      {G::RDT, "RDT", "RecordLastLoop", K::Int, 0, nullptr, Ref(AP_RDT_Param.RecordLastLoop), 101, F::Dec, R::None, true},
      {G::RDT, "RDT", "RecordMinErrBit", K::Int, 0, nullptr, Ref(AP_RDT_Param.RecordMinErrBit), 102, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnableUartLog", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnableUartLog), 103, F::Dec, R::None, true},
      {G::RDT, "RDT", "BadBlockOverstop", K::Int, 0, nullptr, Ref(AP_RDT_Param.BadBlockOverstop), 104, F::Dec, R::None, true},
      {G::RDT, "RDT", "SortCapacity", K::Int, 32, nullptr, Ref(AP_RDT_Param.SortCapacity), 0, F::Dec, R::SortCapacityTenths, true},
      {G::RDT, "RDT", "SortFullCapacity", K::Int, 32, nullptr, Ref(AP_RDT_Param.SortFullCapacity), 0, F::Dec, R::SortFullCapacityTenths, true},
      {G::RDT, "RDT", "Capacity_SortMaxBadBlockPerPlane", K::Int, 40, nullptr, Ref(AP_RDT_Param.Capacity_SortMaxBadBlockPerPlane), 106, F::Dec, R::None, true},
      {G::RDT, "RDT", "Capacity_SortPgFailPerPlane", K::Int, 40, nullptr, Ref(AP_RDT_Param.Capacity_SortPgFailPerPlane), 107, F::Dec, R::None, true},
      {G::RDT, "RDT", "Capacity_SortEraseFailPerPlane", K::Int, 40, nullptr, Ref(AP_RDT_Param.Capacity_SortEraseFailPerPlane), 108, F::Dec, R::None, true},
      {G::RDT, "RDT", "Capacity_SortMaxReadFailBlock", K::Int, 40, nullptr, Ref(AP_RDT_Param.Capacity_SortMaxReadFailBlock), 109, F::Dec, R::None, true},
      {G::RDT, "RDT", "Capacity_SortMaxBadBlockPerDie", K::Int, 148, nullptr, Ref(AP_RDT_Param.Capacity_SortMaxBadBlockPerDie), 105, F::Dec, R::None, true},
      {G::RDT, "RDT", "Advance_TH", K::Int, 0, nullptr, Ref(AP_RDT_Param.Advance_TH), 110, F::Dec, R::None, true},
      {G::RDT, "RDT", "Advance_PF", K::Int, 0, nullptr, Ref(AP_RDT_Param.Advance_PF), 111, F::Dec, R::None, true},
      {G::RDT, "RDT", "Advance_ES", K::Int, 0, nullptr, Ref(AP_RDT_Param.Advance_ES), 112, F::Dec, R::None, true},
      {G::RDT, "RDT", "Advance_ECC", K::Int, 0, nullptr, Ref(AP_RDT_Param.Advance_ECC), 113, F::Dec, R::None, true},
      {G::RDT, "RDT", "Advance_BBDr", K::Int, 0, nullptr, Ref(AP_RDT_Param.Advance_BBDr), 114, F::Dec, R::None, true},
      {G::RDT, "RDT", "Advance_Thremal", K::Int, 0, nullptr, Ref(AP_RDT_Param.Advance_Thremal), 115, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnSaveDiskResult", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnSaveDiskResult), 116, F::Dec, R::None, true},
      {G::RDT, "RDT", "EnSaveLocation", K::Int, 0, nullptr, Ref(AP_RDT_Param.EnSaveLocation), 75, F::Dec, R::None, false},
      // Read beside the records by the station's load; the port map is written by the station.
      {G::Station, "Setting", "LogPath", K::Text, 0, "log", Ref(g_StationIniKeys.LogPath), 0, F::Text, R::None, true, U::Window},
      {G::Station, "Setting", "EnHMUI", K::Int, 0, nullptr, Ref(g_StationIniKeys.EnHMUI), 0, F::Dec, R::None, true, U::Window},
      {G::Station, "Setting", "EnCustomizePortMap", K::Int, 0, nullptr, Ref(g_StationIniKeys.EnCustomizePortMap), 0, F::Dec, R::None, true},
  };
  // The names are spelled out because a row keeps just the pointer to its key; a name put together
  // in a local buffer would be gone once BuildTable returns.
  static const char* const kPortMapKeys[16] = {
      "DevicePortMap_1",  "DevicePortMap_2",  "DevicePortMap_3",  "DevicePortMap_4",
      "DevicePortMap_5",  "DevicePortMap_6",  "DevicePortMap_7",  "DevicePortMap_8",
      "DevicePortMap_9",  "DevicePortMap_10", "DevicePortMap_11", "DevicePortMap_12",
      "DevicePortMap_13", "DevicePortMap_14", "DevicePortMap_15", "DevicePortMap_16"};
  // The names count from 1 and the array from 0, so DevicePortMap_1 fills element 0 and
  // DevicePortMap_16 fills element 15. A missing key leaves 0xFFFF in its element. Rank 0 keeps
  // these keys out of the group writers.
  for (int i = 0; i < 16; ++i)
    table.push_back({G::Station, "Setting", kPortMapKeys[i], K::Int, 0xFFFF, nullptr, Ref(g_StationIniKeys.DevicePortMap[i]),
                     0, F::Dec, R::None, true});
  return table;
}

}  // namespace

// Builds the table on the first call and returns the same one from then on; the language makes
// sure that it is built once even when several threads arrive together. The rows keep their
// addresses until the program ends, which CollectGroup, RepairMainIniText and the callers of
// DamagedKeys need, as they hold pointers to rows.
const std::vector<SettingsKey>& SettingsKeyTable() {
  static const std::vector<SettingsKey> table = BuildTable();
  return table;
}

}  // namespace qx

namespace {

using qx::IniGroup;
using qx::IniKind;
using qx::IniRule;
using qx::SettingsKey;

// 200 minutes are 12,000,000 ms, the same time as the default of the TimeOut row. The two have to
// be changed together, or a value out of range would give another time than a missing key.
constexpr DWORD kDefaultTimeOutMs = 200u * 60000u;
// The map has 8 * 4 = 32 entries. These bounds index the map arrays of AP_INIState directly and
// have to agree with their dimensions.
constexpr int kChannels = 8;
constexpr int kCEs = 4;
// Flags are kept for four LUNs, taken from bits 0 to 3 of an entry.
constexpr int kLuns = 4;

// The die map: up to 32 comma-separated pieces of two hexadecimal digits, [channel][CE] in order
// (a comma may end the text). Places `entries` (when given) and returns whether every piece was
// two hexadecimal digits and all 32 were given. Positions the text does not give well keep 0.
bool ParseDieReMap(std::string_view rest, BYTE* entries) {
  // DieReMapText sets a comma behind the last entry as well, so one closing comma belongs to the
  // usual form and is taken off before the pieces are counted.
  if (!rest.empty() && rest.back() == ',') rest.remove_suffix(1);
  bool whole = true;
  int position = 0;
  // At most 32 pieces are taken, so a longer text cannot write past the caller's 32 entries. An
  // empty text, or a single comma, does not enter the loop and gives no entries.
  while (position < kChannels * kCEs && !rest.empty()) {
    const std::size_t comma = rest.find(',');
    // Without a comma find gives npos, and substr then takes all that is left as the last piece.
    const std::string_view piece = rest.substr(0, comma);
    // Behind the last piece the rest becomes empty, which ends the loop. Plain arithmetic would
    // not do: npos + 1 is 0, and the same piece would be read again until all 32 places were used.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      // A value below 0 is needed as the mark for a wrong character, because 0 is itself a digit.
      return -1;
    };
    // The size comes first, since a shorter piece has no second character to look at. Blanks are
    // not skipped: " 1F" fails on its first character, while "1F" gives 1 * 16 + 15 = 31.
    if (piece.size() >= 2 && digit(piece[0]) >= 0 && digit(piece[1]) >= 0) {
      // Null entries turn the function into a mere check, as FaultOf uses it: nothing is stored
      // and the traces below stay silent.
      if (entries != nullptr) entries[position] = static_cast<BYTE>(digit(piece[0]) * 16 + digit(piece[1]));
      if (piece.size() > 2) whole = false;  // read as its first two digits
    } else {
      // A bad piece leaves its entry as the caller prepared it. The position still moves on, so
      // the pieces behind it keep their own channel and CE: in "01,xx,03" the 03 is entry 2,
      // counted from 0.
      whole = false;
      if (entries != nullptr)
        DebugPrint("######### - DieReMap entry %d \"%.*s\" is not two hexadecimal digits\n", position,
                   static_cast<int>(piece.size()), piece.data());
    }
    ++position;
  }
  // Text left over behind the 32nd piece makes the map faulty, although the first 32 entries have
  // been taken.
  if (!rest.empty()) whole = false;
  // A short text ends here, the row's own default "00" among them: it gives entry 0 and leaves the
  // other 31 at what the caller put there.
  if (position < kChannels * kCEs) {
    whole = false;
    if (entries != nullptr)
      DebugPrint("######### - DieReMap holds %d of %d entries; the others are reset\n", position, kChannels * kCEs);
  }
  // False does not mean that nothing was stored, as the good pieces are placed in either case.
  // ReadDieReMap therefore goes on without looking at the result, while FaultOf uses nothing else.
  return whole;
}

// Spreads one byte per channel and CE over three records: the raw byte, one status for the CE, and
// one flag per LUN. Both later texts of the map start from here: DieReMapEntries uses the raw
// bytes, DieReMapText the status and the flags.
void ReadDieReMap(const std::string& text) {
  // Starts from zeros, because ParseDieReMap stores good pieces alone. An entry the text lacks is
  // thus 00 and not FF, which gives a status of 1 with four LUN flags of 0.
  BYTE entries[kChannels * kCEs] = {};
  ParseDieReMap(text, entries);

  for (int ch = 0; ch < kChannels; ++ch) {
    for (int ce = 0; ce < kCEs; ++ce) {
      // The CE runs fastest: channel 2, CE 1 is entry 2 * 4 + 1 = 9.
      const BYTE value = entries[ch * kCEs + ce];
      AP_INIState.bChBankUI[ch][ce] = value;
      // 0xFF is the one value that switches the status off, and it clears the LUN flags too. The
      // entry 05 gives status 1 and the flags 1, 0, 1, 0; bits 4 to 7 do not reach the flags.
      AP_INIState.bDieStatus[ch][ce] = value == 0xFF ? 0 : 1;
      for (int lun = 0; lun < kLuns; ++lun)
        AP_INIState.bDieStatusMultiLun[ch][ce][lun] = value == 0xFF ? 0 : static_cast<BYTE>((value >> lun) & 1);
    }
  }
  DebugPrint("######### - AP_INIState.bChBankUI Status\n");
  for (int ch = 0; ch < kChannels; ++ch) {
    // Four entries of three characters, the line feed and the closing zero take 14 of the 32
    // bytes. The counter used carries the writing position from one entry to the next.
    char line[32];
    int used = 0;
    for (int ce = 0; ce < kCEs; ++ce)
      used += std::snprintf(line + used, sizeof line - used, " %02X", AP_INIState.bChBankUI[ch][ce]);
    std::snprintf(line + used, sizeof line - used, "\n");
    DebugPrint("%s", line);
  }
}

// Builds the text of a save from the status records and not from bChBankUI, so a status changed
// since the load reaches the file. The form depends on AP_FlashSet.ucDiePerCE at the moment of the
// call, so the flash record has to be filled before a save.
std::string DieReMapText() {
  std::string text;
  const int dies_per_ce = AP_FlashSet.ucDiePerCE;
  for (int ch = 0; ch < kChannels; ++ch) {
    for (int ce = 0; ce < kCEs; ++ce) {
      unsigned entry;
      if (dies_per_ce < 2) {
        // With fewer than two dies the status itself is the entry: 1 is written as 01, and 0 as
        // FF, the value that ReadDieReMap turns back into 0. An entry read as 00 has status 1 and
        // comes out as 01.
        entry = AP_INIState.bDieStatus[ch][ce] ? AP_INIState.bDieStatus[ch][ce] : 0xFF;
      } else {
        entry = 0;
        // Packs the flags into the bits ReadDieReMap took them from: with two dies, the flags 1
        // and 1 give 1 + 2 = 3, written as 03. The second bound keeps the index within the
        // record's four LUNs when the die count is larger.
        for (int lun = 0; lun < dies_per_ce && lun < kLuns; ++lun)
          entry += unsigned(AP_INIState.bDieStatusMultiLun[ch][ce][lun]) << lun;
        if (entry == 0) entry = 0xFF;
      }
      char piece[8];
      // The mask holds an entry to two digits, so each piece has three characters and the whole
      // text 32 * 3 = 96.
      std::snprintf(piece, sizeof piece, "%02X,", entry & 0xFF);
      text += piece;
    }
  }
  return text;
}

// Brings one key from the INI text into the records. The die map goes first because its row has no
// field; then the kind picks the parser, and decimal keys alone go on to the rules. A rule on a
// Text or Hex row has no effect here: WriteIfNotEmpty on ExtFlashFile matters to WriteKey.
void ReadKey(const SettingsKey& row) {
  if (row.rule == IniRule::DieReMap) {
    ReadDieReMap(IniReadString(row.section, row.key, row.def_text));
    return;
  }
  switch (row.kind) {
    case IniKind::Text:
      // SetText cuts a text that is too long for its field without a trace. CheckMainIniText is
      // the place that tells the operator about it.
      row.field.SetText(IniReadString(row.section, row.key, row.def_text));
      return;
    case IniKind::Hex:
      row.field.Set(IniReadHex(row.section, row.key, static_cast<std::uint32_t>(row.def)));
      return;
    case IniKind::Int:
      break;
  }
  // The default goes through the same rules as a value from the file: a missing TimeOut gives 200
  // here and becomes 12,000,000 ms like a 200 that stands in the file.
  const int value = IniReadInt(row.section, row.key, row.def);
  switch (row.rule) {
    case IniRule::TimeOutMinutes:
      // 71,582 minutes is the most that fits: times 60,000 it is 4,294,920,000, just below 2^32.
      // One minute more would wrap to 12,704 ms, about 13 seconds, so the test has to come before
      // the multiplication.
      if (value < 0 || value > int(0xFFFFFFFFu / 60000u)) {
        DebugPrint("######### - TimeOut %d minutes is out of range; %u ms is used\n", value, kDefaultTimeOutMs);
        row.field.Set(kDefaultTimeOutMs);
      } else {
        // The file counts minutes and the field milliseconds. A 0 does not switch the limit off
        // but gives 300,000 ms, five minutes.
        row.field.Set(value == 0 ? 300000u : static_cast<DWORD>(value) * 60000u);
      }
      return;
    // The limit is tested on the field after the value has been stored, so it applies to the
    // number that later code will see. Both 25 and -1 end as 20: the -1 is stored as all ones,
    // which is a large number without a sign.
    case IniRule::AtMost20:
      row.field.Set(static_cast<std::uint32_t>(value));
      if (row.field.Get() > 20) row.field.Set(20);
      return;
    // A stored 0 to 4 is raised to 5. A missing key takes the row's default of 30 and passes
    // unchanged.
    case IniRule::AtLeast5:
      row.field.Set(static_cast<std::uint32_t>(value));
      if (row.field.Get() < 5) row.field.Set(5);
      return;
    // A stored 0 becomes 1 and is traced under the key's name. The test looks at the field and not
    // at the number read, so a value whose stored bits are all 0, such as 256 in an 8-bit field,
    // is caught too.
    case IniRule::NotZero:
      row.field.Set(static_cast<std::uint32_t>(value));
      if (row.field.Get() == 0) {
        DebugPrint("######### - %s 0 is read as 1\n", row.key);
        row.field.Set(1);
      }
      return;
    case IniRule::CapacityTenths:
      // The whole units come from the key itself, not from its 16-bit field, so a capacity of
      // 6,553.6 units or more is not cut.
      row.field.Set(static_cast<std::uint32_t>(value));
      // Whole-number division drops the tenths: 1207 in the file gives 120 units. The line feed
      // used as a default below marks a missing key, since a value taken from one line cannot be a
      // line feed; with the row's own default, a capacity that is not in the file could not be
      // told from one that is.
      AP_INIState.fIDEMACapacity = value / 10;
      // A capacity the file holds counts as applied; without one the parameter INI's is copied.
      AP_INIState.ParaCapacitySection =
          AP_INIState.fIDEMACapacity != 0 && IniReadString(row.section, row.key, "\n") != "\n"
              ? kCapacityFromSettingsFile
              : "";
      return;
    case IniRule::SortCapacityTenths:
      row.field.Set(static_cast<std::uint32_t>(value));
      // Keeps its fraction, unlike fIDEMACapacity: 32 in the file gives 3.2. It is worked out from
      // the stored field, so the two agree after a read.
      AP_RDT_Param.fSortCapacity = static_cast<float>(row.field.Get() / 10.0);
      return;
    case IniRule::SortFullCapacityTenths:
      row.field.Set(static_cast<std::uint32_t>(value));
      // Derived at the time of the read, like the value above. Code that changes the field
      // SortFullCapacity alone leaves this float at its old value.
      AP_RDT_Param.fSortFullCapacity = static_cast<float>(row.field.Get() / 10.0);
      return;
    // These rules ask for nothing at this point and share the plain store below. The switch has no
    // default label, so a compiler can warn when a new rule has no case.
    case IniRule::None:
    case IniRule::WriteIfNotEmpty:
    case IniRule::DieReMap:
      break;
  }
  row.field.Set(static_cast<std::uint32_t>(value));
}

// The write of one key, added to `writes` (a text key with an empty value that is written only
// when set adds nothing).
void WriteKey(const SettingsKey& row, std::vector<qx::IniWrite>& writes) {
  // Queues the write under the row's section and key. The INI text does not change until the
  // caller hands the whole list to IniWriteStrings.
  auto add = [&](std::string value) { writes.push_back({row.section, row.key, std::move(value)}); };
  // Has to be caught before the formats: the row's format is Text, and reading its empty field
  // would queue an empty value in place of the map.
  if (row.rule == IniRule::DieReMap) {
    add(DieReMapText());
    return;
  }
  if (row.rule == IniRule::CapacityTenths) {
    // The key is written from the whole units in full; the 16-bit field keeps what fits.
    const std::uint32_t tenths = static_cast<std::uint32_t>(AP_INIState.fIDEMACapacity) * 10u;
    // On a save the units lead: 120 units are written as 1200 and the field is set to match, so a
    // 1207 from the file loses its 7. With 7,000 units the file gets 70000, while a 16-bit field
    // keeps 70000 - 65536 = 4464.
    row.field.Set(tenths);
    add(std::to_string(static_cast<int>(tenths)));
    return;
  }
  char text[16];
  switch (row.format) {
    case qx::IniFormat::Text: {
      std::string value = row.field.GetText();
      // With an empty field the key's line in the INI text stays as it is, so the flash file name
      // that stands there is not wiped. The other text keys are written even when empty.
      if (row.rule == IniRule::WriteIfNotEmpty && value.empty()) return;
      add(std::move(value));
      return;
    }
    case qx::IniFormat::Hex04:
      // Pads to four digits but does not cut, so a wider value would show all its digits. 0x1E4B
      // is written just so.
      std::snprintf(text, sizeof text, "0x%04X", row.field.Get());
      add(text);
      return;
    case qx::IniFormat::Hex08:
      // Pads to eight digits, so 0xFF000 is written as 0x000FF000; these ten characters and the
      // closing zero fit the 16 bytes.
      std::snprintf(text, sizeof text, "0x%08X", row.field.Get());
      add(text);
      return;
    case qx::IniFormat::Dec:
      // The cast writes a 32-bit field of all ones as -1; a narrower field was widened without a
      // sign and gives 255 or 65535. TimeOut has to keep rank 0 as long as this is its format: its
      // field holds milliseconds, and nothing here turns them back into the minutes of the file.
      add(std::to_string(static_cast<int>(row.field.Get())));
      return;
  }
}

// Chooses by group and not by section, and reads in table order. EnSaveLocation has read set to
// false: it is written with rank 75 but passed over here, so a load leaves its record value alone.
void ReadGroup(IniGroup group) {
  for (const auto& row : qx::SettingsKeyTable())
    if (row.group == group && row.read) ReadKey(row);
}

// Adds a writer's keys, in its order, to `writes`.
void CollectGroup(IniGroup group, std::vector<qx::IniWrite>& writes) {
  // Pointers are sorted in place of rows, because the table is shared and const and its own order
  // is the reading order.
  std::vector<const SettingsKey*> rows;
  for (const auto& row : qx::SettingsKeyTable())
    if (row.group == group && row.write_rank > 0) rows.push_back(&row);
  // The rank decides the order of the writes, which differs from that of the table: FirmwareVer
  // with rank 5 stands before ModelNum with rank 4 but is written after it. Rows of rank 0 have
  // been left out already.
  std::sort(rows.begin(), rows.end(), [](const SettingsKey* a, const SettingsKey* b) { return a->write_rank < b->write_rank; });
  for (const SettingsKey* row : rows) WriteKey(*row, writes);
}

// Changes the INI text in memory and does not save it. WriteMainIni collects the groups itself and
// does not come through here, so a change to this function does not reach the full save.
void WriteGroup(IniGroup group) {
  std::vector<qx::IniWrite> writes;
  CollectGroup(group, writes);
  qx::IniWriteStrings(writes);
}

}  // namespace

// Each of these readers takes one group from the text already in memory. Whoever calls them one by
// one has to load that text first and to run this one before ReadIniFwSetting.
void ReadIniSetting() { ReadGroup(IniGroup::Setting); }
void ReadIniTestItems() { ReadGroup(IniGroup::TestItems); }
void ReadIniDeviceSetting() { ReadGroup(IniGroup::DeviceSetting); }
void ReadIniFlashSetting() { ReadGroup(IniGroup::FlashSetting); }

// Needs EnKeepPFormatSetting in the records, which ReadIniSetting brings in from [Setting]. In the
// reverse order the choice used below would be the one of the previous load. The group is read
// before the choice is applied, since the read would otherwise overwrite the switches.
void ReadIniFwSetting() {
  ReadGroup(IniGroup::FwSetting);
  // The preformat inherit choice of [Setting] selects one of five inherit switches.
  const BYTE choice = AP_INIState.EnKeepPFormatSetting;
  // 0 leaves the five switches as [FwSetting] gives them. Another choice overrides all five: 2
  // sets EnInheritFW and clears the rest, EnEraseSearch with its default of 1 included, and a
  // choice above 5 clears the five. EnInheritSorting is not among them and keeps the value read.
  if (choice != 0) {
    AP_INIState.EnFactoryBad = choice == 1;
    AP_INIState.EnInheritFW = choice == 2;
    AP_INIState.EnEraseSearch = choice == 3;
    AP_INIState.EnInheritRDT = choice == 4;
    AP_INIState.EnAutoInherit = choice == 5;
  }
}

void ReadIniRDSetting() { ReadGroup(IniGroup::RDSetting); }
// Fills g_StationIniKeys. There is no matching writer here, nor one for the RDSetting group, as
// the rows of both have rank 0.
void ReadIniStationKeys() { ReadGroup(IniGroup::Station); }
void ReadIniRDT() { ReadGroup(IniGroup::RDT); }

void WriteIniSetting() { WriteGroup(IniGroup::Setting); }
void WriteIniTestItems() { WriteGroup(IniGroup::TestItems); }
void WriteIniDeviceSetting() { WriteGroup(IniGroup::DeviceSetting); }
void WriteIniFlashSetting() { WriteGroup(IniGroup::FlashSetting); }
void WriteIniFwSetting() { WriteGroup(IniGroup::FwSetting); }
void WriteIniRDT() { WriteGroup(IniGroup::RDT); }

// Loads the file and then fills the records from it, group by group. The records are not touched
// before the load has succeeded, so after a false result the program can go on with the settings
// it had.
bool ReadMainIni(const std::string& path) {
  // Copied before the load, which works on this same text; afterwards the old one could not be had
  // back.
  const std::string previous = qx::GetIniText(IniText::Main);
  // 1 is the loader's code for success, and whatever else it returns counts as a failure, so this
  // must not be turned into a plain test for nonzero.
  if (LoadIniToBuffer(path) != 1) {
    qx::SetIniText(IniText::Main, previous);  // the text of the last good load stays for a save
    DebugPrint("######### - ReadMainIni - \"%s\" cannot be read; the settings are unchanged\n", path.c_str());
    return false;
  }
  // Has to stay ahead of ReadIniFwSetting, which uses the inherit choice read here. The rest of
  // the sequence follows the groups as the table lists them.
  ReadIniSetting();
  ReadIniTestItems();
  ReadIniDeviceSetting();
  ReadIniFlashSetting();
  ReadIniFwSetting();
  ReadIniRDSetting();
  ReadIniRDT();
  ReadIniStationKeys();
  return true;
}

namespace {

// The range a decimal key's value must lie in to be held as the file says.
struct NumberRange {
  // Both limits have 64 bits, because one range has to reach from -2^31 to 2^32 - 1, which no
  // 32-bit type can hold.
  std::int64_t low;
  std::int64_t high;
};
// Gives the limits in the unit of the file. A rule that changes the unit decides first, otherwise
// the width of the field does. The limits of AtMost20, AtLeast5 and NotZero play no part:
// CheckSnLengthValue=25 is in range here, although it is read as 20.
NumberRange RangeOf(const SettingsKey& row) {
  switch (row.rule) {
    case IniRule::TimeOutMinutes:
      // The same 71,582 minutes as in ReadKey. The two have to change together, or the check would
      // pass a value that the read replaces.
      return {0, std::int64_t(0xFFFFFFFFu / 60000u)};
    case IniRule::CapacityTenths:
      return {0, 0x7FFFFFFF};  // whole units are taken from the key, not from its 16-bit field
    default:
      break;
  }
  // A negative value stands for its two's complement in the field (-1: all ones).
  switch (row.field.type()) {
    case qx::FieldRef::Type::U8:
      // Covers both readings of eight bits: -1 is held as 255 and counts as held, while 300 would
      // leave 44 in the field and is out of range.
      return {-0x80, 0xFF};
    case qx::FieldRef::Type::U16:
      return {-0x8000, 0xFFFF};
    default:
      break;
  }
  // A 32-bit field is written with "%d": its upper half reads back negative.
  return {-std::int64_t(0x80000000u), 0xFFFFFFFF};
}

// Why the value of a present key is not held as the file says; empty when it is.
enum class ValueFault { None, NoNumber, OutOfRange, NotWholeUnits, TooLong, ControlCharacter, NoDieMap };

// A control character has no place in a text field: a NUL ends the text where it stands, and the
// pages cannot show the others.
bool HoldsControlCharacter(std::string_view value) {
  // The cast matters where char is signed: a byte of 0x80 or more would be negative, thus below
  // 0x20, and texts with such letters would be reported. A tab counts as a control character, a
  // blank does not.
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// Judges the text of a key without touching the records. Its branches follow those of ReadKey, so
// a new kind or a rule that changes the unit has to be added in both places. The die map is tested
// with null entries, which keeps its traces silent.
ValueFault FaultOf(const SettingsKey& row, std::string_view value) {
  if (row.rule == IniRule::DieReMap) return ParseDieReMap(value, nullptr) ? ValueFault::None : ValueFault::NoDieMap;
  switch (row.kind) {
    case IniKind::Text:
      // Tested before the length, so a text with both faults is reported for its control
      // character.
      if (HoldsControlCharacter(value)) return ValueFault::ControlCharacter;
      // Counts the closing zero in: a field of 16 bytes takes 15 characters, the same limit at
      // which SetText cuts. A text of exactly 15 is held whole and has no fault.
      return value.size() + 1 > row.field.text_size() ? ValueFault::TooLong : ValueFault::None;
    case IniKind::Hex: {
      // Asks whether the text as a whole is a number, which the plain read in ReadKey does not
      // tell. A result without a value means that it is none.
      const auto number = qx::IniWholeHex(value);
      if (!number) return ValueFault::NoNumber;
      const NumberRange range = RangeOf(row);
      // Tests the upper limit alone: 0x12345 is 74,565 and too much for a 16-bit field, which ends
      // at 65,535.
      return std::int64_t(*number) > range.high ? ValueFault::OutOfRange : ValueFault::None;
    }
    case IniKind::Int: {
      const auto number = qx::IniWholeDecimal(value);
      if (!number) return ValueFault::NoNumber;
      const NumberRange range = RangeOf(row);
      // TimeOut=80000 fails here against 0 to 71,582. The range comes before the test for whole
      // units, so a capacity of -7 is reported as out of range and not for its tenths.
      if (*number < range.low || *number > range.high) return ValueFault::OutOfRange;
      // The capacity is used in whole units: tenths beyond them are dropped.
      if (row.rule == IniRule::CapacityTenths && *number % 10 != 0) return ValueFault::NotWholeUnits;
      return ValueFault::None;
    }
  }
  return ValueFault::None;
}

// How one key of the table stands in the main text: missing (its section too, or only the key),
// or present with its value and what the reader makes of it.
struct KeyState {
  // Set together with missing, so code that asks for missing alone needs no second test. It is
  // kept apart so that the report can name an absent section once in place of its keys.
  bool section_missing = false;
  bool missing = false;
  std::string value;
  ValueFault fault = ValueFault::None;
  // An absent key counts as damaged although it has no fault of its own, so DamagedKeys lists it
  // and the repair writes it out.
  bool damaged() const { return missing || fault != ValueFault::None; }
};

KeyState StateOf(const SettingsKey& row) {
  KeyState state;
  // The section is looked up on its own, because a failed search for the key would not tell which
  // of the two is absent.
  if (!IniFindSection(row.section)) {
    state.section_missing = state.missing = true;
    return state;
  }
  const auto value = qx::IniFindValue(row.section, row.key);
  // Tells an absent key from one that is there with an empty value. The empty value goes on to
  // FaultOf, where a text key may well pass with it.
  if (!value) {
    state.missing = true;
    return state;
  }
  state.value = *value;
  state.fault = FaultOf(row, state.value);
  return state;
}

// A text for the operator: quoted, cut at 40 characters, control characters as "\xNN".
std::string Shown(std::string_view text) {
  std::string shown = "\"";
  for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
    // Taken without a sign, so bytes of 0x80 and more are copied as they are. A tab becomes the
    // four characters \x09, which fit the 8 bytes together with their closing zero.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  // The dots stand inside the quotes: a text of 50 characters shows its first 40 and then the
  // dots. The limit counts characters of the input, so escapes can make the result longer than
  // that.
  if (text.size() > 40) shown += "...";
  return shown + "\"";
}

// Does not pad, unlike the Hex04 and Hex08 forms of a save: a 32-bit 0xFF000 stays 0xFF000 here
// and is written as 0x000FF000 there. Both are the same number to the reader.
std::string HexText(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// The die map's entries as read, 32 pieces of two hexadecimal digits: read again, they give the
// same records whatever the flash's die count.
std::string DieReMapEntries() {
  // Works from the raw bytes, where DieReMapText works from the status and the flags. An entry
  // read as 00 therefore stays 00 here, while DieReMapText makes 01 of it on a flash with one die
  // per CE.
  std::string text;
  for (int ch = 0; ch < kChannels; ++ch)
    for (int ce = 0; ce < kCEs; ++ce) {
      char piece[8];
      std::snprintf(piece, sizeof piece, "%02X,", unsigned(AP_INIState.bChBankUI[ch][ce]));
      text += piece;
    }
  return text;
}

// The value the records hold for a key, in the form its reader takes (a number of a 32-bit field
// as the signed value it is written as).
std::string ReaderForm(const SettingsKey& row) {
  // The die map comes first for want of a field, then the two rules whose field does not hold the
  // number of the file. What remains follows the kind of the row.
  if (row.rule == IniRule::DieReMap) return DieReMapEntries();
  // Turns milliseconds back into minutes, so 12,000,000 gives 200. A 0 in the file was stored as
  // 300,000 and comes back as 5, which stands for the same time.
  if (row.rule == IniRule::TimeOutMinutes) return std::to_string(row.field.Get() / 60000u);
  // Built from the units, because a 16-bit field may have lost the upper bits of the tenths. The
  // product is made in 64 bits, so a large capacity does not overflow before it is judged.
  if (row.rule == IniRule::CapacityTenths) return std::to_string(std::int64_t(AP_INIState.fIDEMACapacity) * 10);
  switch (row.kind) {
    case IniKind::Text:
      return row.field.GetText();
    case IniKind::Hex:
      return HexText(row.field.Get());
    case IniKind::Int:
      break;
  }
  // The width has to be asked because Get widens without a sign: 255 from an 8-bit field must stay
  // 255, while all ones in a 32-bit field must become -1.
  if (row.field.type() == qx::FieldRef::Type::U32) return std::to_string(static_cast<std::int32_t>(row.field.Get()));
  return std::to_string(row.field.Get());
}

// The key's default in the form its reader takes.
std::string DefaultForm(const SettingsKey& row) {
  // A Text row must have a text default, as a std::string cannot be made from a null pointer. The
  // rows of the table keep to that, CopyImagePath and RdtLogPath with an empty text.
  if (row.kind == IniKind::Text) return row.def_text;
  if (row.kind == IniKind::Hex) return HexText(static_cast<std::uint32_t>(row.def));
  // TimeOut needs no conversion here, unlike in ReaderForm, because the table states its default
  // in minutes.
  return std::to_string(row.def);
}

// Wording for the report, with quotes and units, and so not fit to be written back; ReaderForm is
// the form for that. For the die map a fixed phrase takes the place of 32 entries.
std::string ValueInUse(const SettingsKey& row) {
  if (row.rule == IniRule::DieReMap) return "the entries it gives, the others 00";
  if (row.kind == IniKind::Text) return Shown(row.field.GetText());
  if (row.rule == IniRule::TimeOutMinutes) return ReaderForm(row) + " minutes";
  return ReaderForm(row);
}

// Has no branch for the die map and needs none: the kind of that row is Text, so its default is
// shown as a quoted 00.
std::string DefaultShown(const SettingsKey& row) {
  if (row.kind == IniKind::Text) return Shown(row.def_text);
  if (row.rule == IniRule::TimeOutMinutes) return DefaultForm(row) + " minutes";
  return DefaultForm(row);
}

// Starting at position 0, substr accepts a line of whatever length, so a shorter or empty one is
// returned whole. Control characters are not escaped here as they are in Shown.
std::string Clip(std::string_view line) { return std::string(line.substr(0, 60)); }

// The key lines of a key of the table that stand under a section no reader reads (a "[name]" line
// the operator typed in place of its own section): no read takes them.
std::vector<qx::IniKeyLine> StrayKnownKeys() {
  std::vector<qx::IniKeyLine> stray;
  const auto& table = qx::SettingsKeyTable();
  // The loop variable is not const, because a stray line is moved out of this list into the
  // result.
  for (qx::IniKeyLine& line : qx::IniKeyLines()) {
    // The two flags are gathered over the whole table and may come from different rows. Channel
    // under a mistyped [FlashSeting] is stray. TimeOut under [FlashSetting] is not, as that
    // section is read, and neither is an unknown key under an unknown section.
    bool read_section = false;
    bool known_key = false;
    for (const SettingsKey& row : table) {
      // Rows that are not read count for neither flag, so a section or a key that occurs in such
      // rows alone is treated as unknown.
      read_section = read_section || (row.read && line.section == row.section);
      known_key = known_key || (row.read && line.key == row.key);
    }
    if (!read_section && known_key) stray.push_back(std::move(line));
  }
  return stray;
}

}  // namespace

// Lists the damaged keys in table order, each with a mark that tells an absent key from an
// unusable value. The entries point into the static table and stay valid after the call, but the
// list describes the INI text as it is now: a later load or repair makes it out of date.
std::vector<qx::DamagedKey> qx::DamagedKeys() {
  std::vector<DamagedKey> damaged;
  for (const auto& row : SettingsKeyTable()) {
    if (!row.read) continue;
    const KeyState state = StateOf(row);
    if (state.damaged()) damaged.push_back({&row, state.missing});
  }
  return damaged;
}

// Turns the state of the INI text into lines for the operator and changes neither the text nor the
// records. An empty result means that nothing was found. Call it after ReadMainIni and before a
// setting is changed: the value behind "read as" is taken from the records and would otherwise not
// belong to the text. The loose lines come first, then stray keys, missing sections, and last the
// missing keys and faulty values of each section.
std::vector<std::string> CheckMainIniText() {
  std::vector<std::string> problems;
  // Lines the reads never see, in the order of the file.
  using Why = qx::IniUnreadLine::Why;
  for (const qx::IniUnreadLine& unread : qx::IniUnreadLines()) {
    const std::string at = "line " + std::to_string(unread.number);
    // The first two reasons name no section, since such a line belongs to none that could be
    // named. The other four start with the section in brackets.
    switch (unread.why) {
      case Why::OutsideSection:
        problems.push_back(at + " stands outside any section: " + Clip(unread.line));
        break;
      case Why::NoHeader:
        problems.push_back(at + " is no section header, the lines under it are not read: " + Clip(unread.line));
        break;
      case Why::RepeatedSection:
        problems.push_back("[" + unread.section + "] repeated at " + at + ", the lines under it are not read");
        break;
      case Why::NoKeyLine:
        problems.push_back("[" + unread.section + "] unreadable line: " + Clip(unread.line));
        break;
      case Why::RepeatedKey:
        problems.push_back("[" + unread.section + "] " + Clip(unread.line) + " repeated at " + at + ", not read");
        break;
      case Why::IndentedKey:
        // Quoted through Shown and not clipped, because the leading blank is the point of the
        // message and would be lost to the eye without the quotes.
        problems.push_back("[" + unread.section + "] " + Shown(unread.line) + " at " + at +
                           " begins with a blank, not read");
        break;
    }
  }
  for (const qx::IniKeyLine& stray : StrayKnownKeys())
    problems.push_back("[" + stray.section + "] " + stray.key + " at line " + std::to_string(stray.number) +
                       ": no section [" + stray.section + "] is read, not read");

  // Every key the readers read, found as they find it and judged whole.
  std::vector<std::string> missing_sections;
  // Keeps the sections in the order in which the table first names them; the two maps below would
  // give them sorted by name. When both are present, EnPSID puts FwSetting second, right behind
  // Setting.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> missing_keys;  // by section
  std::map<std::string, std::vector<std::string>> faults;        // by section, one line per key
  for (const auto& row : qx::SettingsKeyTable()) {
    // Without this test EnSaveLocation would be reported as missing, although no load asks for it.
    if (!row.read) continue;
    const KeyState state = StateOf(row);
    if (state.section_missing) {
      // Each row of an absent section comes through here, so the name is looked up before it is
      // added and appears once. The keys are skipped, as the line about the section covers them.
      if (std::find(missing_sections.begin(), missing_sections.end(), row.section) == missing_sections.end())
        missing_sections.push_back(row.section);
      continue;
    }
    // Entered before the key is judged, so a section without trouble is in the list too; the last
    // loop then finds nothing for it in either map.
    if (std::find(order.begin(), order.end(), row.section) == order.end()) order.push_back(row.section);
    if (state.missing) {
      // Missing keys share one line per section, as their names say it all. A faulty value gets a
      // line of its own below, because it has to show the value and the reason.
      missing_keys[row.section].push_back(row.key);
      continue;
    }
    std::string why;
    switch (state.fault) {
      case ValueFault::None:
        // Inside a switch, continue belongs to the loop around it: a sound value goes on to the
        // next row and does not reach the message below, while the other cases break out with
        // their reason.
        continue;
      case ValueFault::NoNumber:
        why = "no number";
        break;
      case ValueFault::OutOfRange:
        why = "out of range";
        break;
      case ValueFault::NotWholeUnits:
        why = "not whole units";
        break;
      case ValueFault::TooLong:
        // The size includes the closing zero, so the limit shown is one less: 15 characters for a
        // field of 16 bytes.
        why = "longer than " + std::to_string(row.field.text_size() - 1) + " characters";
        break;
      case ValueFault::ControlCharacter:
        why = "holds a control character";
        break;
      case ValueFault::NoDieMap:
        why = "no die map";
        break;
    }
    // TimeOut=80000 gives: [Setting] TimeOut="80000": out of range; read as 200 minutes, default
    // 200 minutes. The 80000 comes from the text, the first 200 from the record, where ReadKey put
    // 12,000,000 ms, and the second from the table.
    faults[row.section].push_back("[" + std::string(row.section) + "] " + row.key + "=" + Shown(state.value) + ": " +
                                  why + "; read as " + ValueInUse(row) + ", default " + DefaultShown(row));
  }
  for (const std::string& name : missing_sections) problems.push_back("section [" + name + "] is missing");
  auto list = [](const std::vector<std::string>& keys) {
    std::string text;
    // Shows at most 12 names, with a comma before each but the first. With 15 keys the line ends
    // in "... (15 keys)", which is the total and not the number left out.
    for (std::size_t i = 0; i < keys.size() && i < 12; ++i) text += (i ? ", " : "") + keys[i];
    if (keys.size() > 12) text += ", ... (" + std::to_string(keys.size()) + " keys)";
    return text;
  };
  for (const std::string& name : order) {
    // Uses find and not the index operator, which would add an empty entry for each section
    // without missing keys.
    if (auto it = missing_keys.find(name); it != missing_keys.end())
      problems.push_back("[" + name + "] missing: " + list(it->second));
    if (auto it = faults.find(name); it != faults.end())
      problems.insert(problems.end(), it->second.begin(), it->second.end());
  }
  return problems;
}

// Brings the INI text to a form that its readers take whole: lines no read takes are dropped, and
// missing or faulty keys are written anew. The records must have been read from this very text,
// since the new values are taken from them. The result stays in memory; a save such as
// WriteMainIni has to follow for the file to change.
void RepairMainIniText() {
  // The watermark window reads its three keys with the profile reader, which takes headers and
  // keys the engine does not (blanks around a section name, for one): where the engine found one
  // of them damaged, the repaired text keeps what the watermark showed.
  const qx::ProfileIni watermark_view = qx::ProfileIni::FromText(qx::GetIniText(IniText::Main));
  // Gives what the profile reader finds for one of the watermark keys, and no value for other rows
  // or when that reader does not find the key either. The view holds its own copy of the lines,
  // made before the first line is dropped, since a header or key it reads may be among the lines
  // removed below.
  const auto watermark_value = [&](const SettingsKey& row) -> std::optional<std::string> {
    static constexpr std::string_view kWatermarkKeys[] = {"EnWatermark", "WatermarkString", "WatermarkLocation"};
    // The section is compared as well as the key, because a key name alone does not identify a
    // row.
    if (std::string_view(row.section) != "Setting") return std::nullopt;
    if (std::find(std::begin(kWatermarkKeys), std::end(kWatermarkKeys), std::string_view(row.key)) ==
        std::end(kWatermarkKeys))
      return std::nullopt;
    // Marks an absent key. An empty default would not do, as an empty WatermarkString is a value
    // of its own and has to be told from a missing one. The control character in front keeps the
    // mark apart from ordinary text.
    const std::string missing = "\x01missing";
    std::string value = watermark_view.ReadString("Setting", row.key, missing);
    if (value == missing) return std::nullopt;
    return value;
  };
  std::vector<std::size_t> stray;
  // The numbers refer to the text as it stands now. They are collected in full and dropped in one
  // call, because taking out a single line would shift the lines behind it.
  for (const qx::IniKeyLine& line : StrayKnownKeys()) stray.push_back(line.number);
  // Has to come before the unread lines are dropped, which would make the collected numbers point
  // at other lines.
  qx::IniDropLines(stray);
  // Done before the loop, so the rows are judged on the text that the reads at the end will meet.
  qx::IniDropUnreadLines();
  // Every key the file lacks or holds in a form its reader does not take whole is written as the
  // records hold it; a value the records hold that would not read back so (out of range) gives
  // way to the key's default, in the records too, as a missing key would. The writers' own keys
  // are written again from the same records at the next save.
  std::vector<qx::IniWrite> writes;
  std::vector<const SettingsKey*> written;
  for (const auto& row : qx::SettingsKeyTable()) {
    // A sound key is passed over and keeps its spelling in the file. The writes are just collected
    // in this loop, so each row is judged before the text has been changed for another.
    if (!row.read || !StateOf(row).damaged()) continue;
    // The value in use is the first choice. For TimeOut=80000 the record holds 12,000,000 ms, so
    // 200 is written; a text that was too long is written as SetText has cut it; and an absent die
    // map is written as 32 entries of 00.
    std::string value = ReaderForm(row);
    // What the watermark showed goes before the engine's value, but it has to pass the engine's
    // own test, or the key would be damaged again at the next check.
    if (const auto shown = watermark_value(row); shown && FaultOf(row, *shown) == ValueFault::None) value = *shown;
    // The value about to be written is judged like one from the file. A record text that still
    // holds a control character fails here, and the row's default takes its place.
    if (FaultOf(row, value) != ValueFault::None) value = DefaultForm(row);
    writes.push_back({row.section, row.key, std::move(value)});
    written.push_back(&row);
  }
  // Has to run before the rows are read again below. They go through ReadKey, so the rules apply
  // once more and derived values such as fIDEMACapacity follow the text; rows that were not
  // written need no second read.
  qx::IniWriteStrings(writes);
  // The records follow the text as written (a default in place of a value that would not read back).
  for (const SettingsKey* row : written) ReadKey(*row);
}

// Puts the records into the INI text in memory and saves that text under the given path. The text
// is the one of the last good load, which is why ReadMainIni puts it back when a load fails.
bool WriteMainIni(const std::string& path, std::span<const qx::IniWrite> extra) {
  // Every writer's keys in the writers' order, then the caller's, applied to the text in one pass.
  std::vector<qx::IniWrite> writes;
  // RDSetting and Station are not in the list: their rows have rank 0 and would add nothing. A
  // first rank given to a row of either group would have no effect until the group is added here.
  for (IniGroup group : {IniGroup::Setting, IniGroup::TestItems, IniGroup::DeviceSetting, IniGroup::FlashSetting,
                         IniGroup::FwSetting, IniGroup::RDT})
    CollectGroup(group, writes);
  // The caller's writes go last, so no write from the table follows them in the list.
  writes.insert(writes.end(), extra.begin(), extra.end());
  qx::IniWriteStrings(writes);
  // The text has been changed before the save is tried, so after a false result it still holds the
  // new values in memory and the save can be tried again.
  return SaveIniBuffer(path) == 1;
}
