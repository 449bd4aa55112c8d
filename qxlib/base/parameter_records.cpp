#include "qxlib/base/parameter_records.h"

FlashSetRecord AP_FlashSet;
FwSetRecord AP_FwSet;
FeatureSetRecord AP_FeatureSet;
ParamRecord AP_Param;
BinsRecord AP_Bins;
BinsRecord AP_GDPBins;
BinsRecord AP_SortBins;
BinsRecord AP_Bins_Instance[kPortCount];
RdtParaMapRecord AP_RDT_PARA_MAP;
VariableRecord AP_Variable;

void ResetParameterRecords() {
  // Assigned from one static zero record, so no large temporary lands on the caller's stack.
  static const BinsRecord kZeroBins{};
  AP_FlashSet = FlashSetRecord{};
  AP_FwSet = FwSetRecord{};
  AP_FeatureSet = FeatureSetRecord{};
  AP_Param = ParamRecord{};
  AP_Bins = kZeroBins;
  AP_GDPBins = kZeroBins;
  AP_SortBins = kZeroBins;
  for (BinsRecord& entry : AP_Bins_Instance) entry = kZeroBins;
  AP_RDT_PARA_MAP = RdtParaMapRecord{};
  AP_Variable = VariableRecord{};
}
