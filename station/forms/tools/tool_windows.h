// The station's tool windows, created once by the main window at start-up and kept until it
// closes (it deletes them). The main window's handlers set a window's fields and show it through
// the dialog layer.
#pragma once

class TAboutForm;
class TAccessNandForm;
class TBarcodeInputBoxForm;
class TCheckFlashToolForm;
class TDeviceInfoForm;
class TErrorLogForm;
class TFlashDetectInfoForm;
class TLunSelectForm;
class TWatermarkForm;

struct StationToolWindows {
  TFlashDetectInfoForm* FlashDetectInfoForm = nullptr;
  TBarcodeInputBoxForm* BarcodeInputBoxForm = nullptr;
  TLunSelectForm* LunSelectForm = nullptr;
  TDeviceInfoForm* DeviceInfoForm = nullptr;
  TAccessNandForm* AccessNandForm = nullptr;
  TWatermarkForm* WatermarkForm = nullptr;
  TCheckFlashToolForm* CheckFlashToolForm = nullptr;
  TErrorLogForm* ErrorLogForm = nullptr;
  TAboutForm* AboutForm = nullptr;
};
