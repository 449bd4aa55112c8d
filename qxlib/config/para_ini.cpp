/*
 * Loads the parameters of one die count from an INI file into a ParaSetRecord. LoadParaIni picks
 * the path, ReadParaIni puts the file into the engine's Parameter text and copies the keys of one
 * section into the record, and the result code goes back to LoadParaIni, which turns a failure
 * into a message. AP_INIState must already hold ExtParaFile and bDieNumCount, because the path and
 * the section name are built from them.
 */
#include "qxlib/config/para_ini.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "qxlib/config/ini_engine.h"
#include "qxlib/config/notifier.h"
#include "qxlib/base/trace.h"

namespace {

bool IsFile(const std::string& path) {
  // The overload with an error_code gives false for a failed lookup instead of throwing, so a
  // missing file leads on to the fallback.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

int ReadKey(const char* section, const char* key, int def) {
  return IniReadInt(section, key, def, IniText::Parameter);
}

}  // namespace

BYTE ReadParaIni(const std::string& path, ParaSetRecord& target) {
  if (path.empty()) return kParaIniEmptyPath;

  // A failed load does not return: the reads below still run and fill the record from their
  // default arguments.
  BYTE code = kParaIniRead;
  if (!LoadParaIniToBuffer(path)) {
    DebugPrint("Load Para To Buffer Fail\r");
    code = kParaIniLoadFailed;
  }

  char section[32];
  // The width of 1 adds no padding: die count 4 gives PARA_4 and 16 gives PARA_16.
  std::snprintf(section, sizeof section, "PARA_%01d", int(AP_INIState.bDieNumCount));
  if (IniFindSection(section, IniText::Parameter)) {
    DebugPrint("ReadPara INI %s  (O) \n", section);
  } else {
    DebugPrint("ReadPara INI %s  (X) - Load default value\n", section);
    // A load failure is the more exact cause, so its code 18 is not replaced by 16 when the
    // section is not found either.
    if (code != kParaIniLoadFailed) code = kParaIniNoSection;
  }

  ParaSetRecord& p = target;
  p.EN_VD = BYTE(ReadKey(section, "EN_VD", 0));
  p.VD_NUM = BYTE(ReadKey(section, "VD_NUM", 0));
  p.MERGE_BU = BYTE(ReadKey(section, "MERGE_BU", 0));
  p.ROLL_RATE = BYTE(ReadKey(section, "ROLL_RATE", 10));
  p.LAST_BAD_RATION = BYTE(ReadKey(section, "LAST_BAD_RATION", 0));
  p.TABLE_BU = WORD(ReadKey(section, "TABLE_BU", 0));
  p.DMT_BU = WORD(ReadKey(section, "DMT_BU", 0));
  p.FIX_SLC_BU = WORD(ReadKey(section, "FIX_SLC_BU", 0));
  p.READ_DISTURB = DWORD(ReadKey(section, "READ_DISTURB", 0));
  p.READ_DISTURB_HEAD = DWORD(ReadKey(section, "READ_DISTURB_HEAD", 0));
  p.THROTTLE_MAX = WORD(ReadKey(section, "THROTTLE_MAX", 0));
  p.THROTTLE_MIN = WORD(ReadKey(section, "THROTTLE_MIN", 0));
  p.HSPD_CAPACITY = WORD(ReadKey(section, "HSPD_CAPACITY", 0));
  p.CAPACITY = WORD(ReadKey(section, "CAPACITY", 0));
  p.DCO = WORD(ReadKey(section, "DCO", 0));
  p.PARTIAL = WORD(ReadKey(section, "PARTIAL", 0));
  p.EN_PAGE_RAID = BYTE(ReadKey(section, "EN_PAGE_RAID", 0));
  p.PAGE_RAID_RATE = WORD(ReadKey(section, "PAGE_RAID_RATE", 64));
  p.EN_PLANE_RAID = BYTE(ReadKey(section, "EN_PLANE_RAID", 0));
  p.CHKPTR = WORD(ReadKey(section, "CHKPTR", 0));
  p.RMP_PARTIAL_THR = WORD(ReadKey(section, "RMP_PARTIAL_THR", 0));
  p.EN_MATRIX_ODT = BYTE(ReadKey(section, "EN_MATRIX_ODT", 0));

  // The figure has to stay below 100: 99 is kept, 100 becomes 50. The traces below show the value
  // after this step.
  if (p.RMP_PARTIAL_THR >= 100) {
    DebugPrint("RmpPartialTHR = %d  [Fail]!\n", int(p.RMP_PARTIAL_THR));
    p.RMP_PARTIAL_THR = 50;
  }

  auto trace_values = [&p] {
    DebugPrint("HSPDCapacity(%d) IDEMACapacity(%d) DCO(%d) RDTB(%d) RDTBH(%d) THR_MAX(%d) THR_MIN(%d)\n",
               int(p.HSPD_CAPACITY), int(p.CAPACITY), int(p.DCO), int(p.READ_DISTURB), int(p.READ_DISTURB_HEAD),
               int(p.THROTTLE_MAX), int(p.THROTTLE_MIN));
    DebugPrint("ROLL_RATE(%d)\n", int(p.ROLL_RATE));
  };
  DebugPrint("[ORG] ReadPara INI==\n");
  DebugPrint(
      "EN_VD(%d) VDNUM(%d) MergeBU(%d) LastBadRation(%d) FIX_SLC(%d) TableQnty(%d) DMT(%d) CHKPTR(%d) "
      "EN_MATRIXODT(%d)\n",
      int(p.EN_VD), int(p.VD_NUM), int(p.MERGE_BU), int(p.LAST_BAD_RATION), int(p.FIX_SLC_BU), int(p.TABLE_BU),
      int(p.DMT_BU), int(p.CHKPTR), int(p.EN_MATRIX_ODT));
  trace_values();
  DebugPrint("[FIN] ReadPara INI==\n");
  DebugPrint("EN_RAID(%d) VDNUM(%d) MergeBU(%d) LastBadRation(%d) FIX_SLC(%d) TableQnty(%d) DMT(%d)\n",
             int(p.EN_VD), int(p.VD_NUM), int(p.MERGE_BU), int(p.LAST_BAD_RATION), int(p.FIX_SLC_BU),
             int(p.TABLE_BU), int(p.DMT_BU));
  trace_values();
  return code;
}

BYTE LoadParaIni() {
  DebugPrint("ParaFile = %s \n", AP_INIState.ExtParaFile.c_str());
  const std::string folder = AP_OtSet.sToolPath.str() + "PARA/";
  std::string path = folder + AP_INIState.ExtParaFile.str();
  if (!IsFile(path)) {
    // With neither file there, the operator is told, yet the read below goes on with this second
    // path, so the result code still comes from ReadParaIni.
    path = folder + "Para_NULL.ini";
    if (!IsFile(path)) {
      char text[400];
      std::snprintf(text, sizeof text, "Please make sure the file %s exist!\n", AP_INIState.ExtParaFile.c_str());
      qx::ShowMessage(text, "Error");
    }
  }
  const BYTE result = ReadParaIni(path, AP_ParaSet);
  // A missing section gets its own text; the other failures show their number, 18 for a file that
  // could not be loaded.
  if (result == kParaIniNoSection) {
    qx::ShowMessage("Please check Para.ini\nDie count is mismatch!", "");
  } else if (result != kParaIniRead) {
    char text[64];
    std::snprintf(text, sizeof text, "Please check Para.ini(%d)", int(result));
    qx::ShowMessage(text, "");
  }
  return result;
}
