/*
 * Defines the process-wide settings records and resets them to defaults.
 */
#include "qxlib/config/settings_records.h"

OtSetRecord AP_OtSet;
RDTParamRecord AP_RDT_Param;

void ResetSettingsRecords() {
  AP_OtSet = OtSetRecord{};
  AP_RDT_Param = RDTParamRecord{};
}
