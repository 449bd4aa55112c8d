/*
 * Defines the global USB record and empties its disk list, version texts, barcode entries and
 * ready flag together with the hub-port table.
 */
#include "qxlib/base/usb_records.h"

#include <cstring>

_AP_GOLBAL gJMGlobal;

void ResetUsbRecords() {
  for (auto& record : gJMGlobal.DevInfo) record = UsbStorDevInfo{};
  gJMGlobal.sGDPBinVer.clear();
  gJMGlobal.sFWBinVer.clear();
  std::memset(gJMGlobal.sBurnedSerialNum, 0, sizeof gJMGlobal.sBurnedSerialNum);
  std::memset(gJMGlobal.sPSID, 0, sizeof gJMGlobal.sPSID);
  gJMGlobal.bAutoTestReady = 0;
  std::memset(static_cast<void*>(HubPortDevInfo), 0, sizeof(HubPortDevInfo));
}
