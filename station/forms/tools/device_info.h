// The device information window: a drive's identify fields, capacity and GPIO straps; the flash
// ID of every die the die map enables with a pass/fail mark; the first 4 KiB of controller RAM.
#pragma once

#include <QDialog>
#include <functional>

class QGroupBox;
class QLabel;
class QTabWidget;
class QTableWidget;
class QTreeWidget;
class TLabeledEdit;

class TDeviceInfoForm : public QDialog {
  Q_OBJECT

 public:
  explicit TDeviceInfoForm(QWidget* parent = nullptr);

  void FormShow();
  void DeviceInfoPageControlChange();
  // The change of page is always allowed.
  bool DeviceInfoPageControlChanging() { return true; }

  // Runs the window's drive work: the main window sets it to run the work on a thread of its own
  // while this window keeps running its event loop (Stop honoured). Unset, the work runs here.
  std::function<void(const std::function<void()>&)> RunDriveWork;

  int m_nPort = 0;
  int m_nDeviceNum = 0;

  QTabWidget* DeviceInfoPageControl;
  QWidget* TabSheet1;
  QWidget* TabSheet2;
  QWidget* TabSheet3;
  QGroupBox* IdentifyGroupBox;
  TLabeledEdit* ModelNumberLabeledEdit;
  TLabeledEdit* FWVersionLabeledEdit;
  TLabeledEdit* SerialNumberLabeledEdit;
  TLabeledEdit* CapacityLabeledEdit;
  QGroupBox* HWSettingGroupBox;
  QLabel* GPIOSettingLabel;
  QTreeWidget* FlashIDListView;
  QTableWidget* ReadSRAMStringGrid;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Work(const std::function<void()>& work);
  void SizeFor(int width, int height, int page_width, int page_height);
};
