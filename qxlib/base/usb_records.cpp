#include "qxlib/base/usb_records.h"

#include <cstring>

_AP_GOLBAL gJMGlobal;

void ResetUsbRecords() {
  for (auto& record : gJMGlobal.DevInfo) record = UsbStorDevInfo{};
  std::memset(static_cast<void*>(HubPortDevInfo), 0, sizeof(HubPortDevInfo));
}
