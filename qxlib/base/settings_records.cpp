#include "qxlib/base/settings_records.h"

INIStateRecord AP_INIState;
OtSetRecord AP_OtSet;
RDTParamRecord AP_RDT_Param;
ParaSetRecord AP_ParaSet;

void ResetSettingsRecords() {
  // Assigned from static zero records, so no large temporary lands on the caller's stack.
  static const INIStateRecord kZeroINIState{};
  static const RDTParamRecord kZeroRDTParam{};
  AP_INIState = kZeroINIState;
  AP_OtSet = OtSetRecord{};
  AP_RDT_Param = kZeroRDTParam;
  AP_ParaSet = ParaSetRecord{};
}
