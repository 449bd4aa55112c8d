// Finding the drives and giving them slots. Discovery walks the USB hubs (each port gets its
// number), joins every USB-storage disk to the port its bridge sits on, recognises the bridge,
// switches the drive into vendor mode and reads its capacity; then it fills the sixteen slots:
// by the operator's customized map (built by plugging drives in one after another, or by typing
// slot numbers), or in port order. The window takes part through DiscoveryHost: its messages,
// its buttons, the barcode box, the power-control station and the redraw of the panels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>

#include "platform/device_events.h"
#include "qxlib/base/instance.h"
#include "station/core/settings/station_settings.h"  // g_CustomizePortMap, g_EnCustomizePortMap

// Ports the customized map does not name, in the order found (kUnmappedSlot: free).
extern WORD g_ExtraPortList[kSlotCount];
// 1 while auto port mapping runs.
extern BYTE b_AutoPortMapping;
// What the barcode box asks for when discovery opens it: 1 serial number, 4 PSID.
extern int g_BarcodeBoxMode;

inline constexpr int kBarcodeSerialNumber = 1;
inline constexpr int kBarcodePsid = 4;
inline constexpr int kBarcodeNoSlot = 255;
// The lock that keeps discovery and the drawing of the panels apart.
inline constexpr const char* kMPAccessLock = "QXMPAcess";

class DiscoveryHost {
 public:
  virtual ~DiscoveryHost() = default;
  // A message box with an Ok button; error: caption "Error" with the error icon.
  virtual void ShowMessage(const std::string& /*text*/, bool /*error*/) {}
  // No drive found: START off.
  virtual void DisableStart() {}
  // Drives found: the settings controls open again (unless the settings are locked), START and
  // Refresh on.
  virtual void EnableAfterDiscovery() {}
  // The barcode box, modal, for a port and its slot number (1..16, or kBarcodeNoSlot).
  virtual void ShowBarcodeBox(int /*port*/, int /*slot_number*/) {}
  // Tells the power-control station that a port got a slot (its Get_Dev_port).
  virtual void ReportDevicePort(int /*port*/, int /*ready_drives*/) {}
  // The prompt of the Auto Port Mapping window.
  virtual void SetAutoMappingPrompt(const std::string& /*text*/) {}
  // Draws the sixteen panels from the records.
  virtual void RedrawPanels() {}
  // Starts the auto-test timer.
  virtual void ArmAutoTest() {}
  // Runs discovery's exchanges with one drive (the bridge query, the vendor-mode switch and the
  // capacity read); a window runs them on a thread of its own while it keeps answering.
  virtual void RunDriveWork(const std::function<void()>& work) { work(); }
};

// Every map empty, mapping off, no extras (as at process start). For tests and start-up.
void ResetDiscoveryState();

// Walks the hubs and lists the USB-storage disks: the number of disk records, 0 on failure.
int EnumUSBPorts(DiscoveryHost& host);
// Prepares the port records of the last walk and switches their drives into vendor mode: the
// number of drives made ready.
int GetQXChipConnectedNum(DiscoveryHost& host);
// The whole discovery: drives, slots, barcodes, redraw, auto-test arming. Holds kMPAccessLock.
// The auto test is armed only when the drives counted are all new to the station: a drive that
// was run since it arrived is never started again by the timer (the operator's START may).
void EnumUSBDevice(DiscoveryHost& host);

// Whether the drive on a port has run since it arrived: the one record the auto test consults.
// A production worker that starts on a port marks the drive discovery took there; the mark goes
// only when a discovery finds the port empty, holding another drive, or its drive removed
// meanwhile (a drive taken out and plugged in again is a new arrival). Nothing else touches it:
// not a START that is refused, Save Port, Stop, a status poll, nor a discovery that cannot make
// the drive ready. Any thread.
void MarkDriveRun(int port);
bool DriveRanSinceArrival(int port);
// Changes whenever a run starts a worker on the port (MarkDriveRun): a drive confirmed while it
// stayed the same has not been run meanwhile. Any thread.
std::uint64_t PortRuns(int port);
// The station cuts the power of a port of the power board (board_port 0..7), whose drive sits on
// the station's port: the drive that shows up there once the power is back is the one that was
// there (a new device to the hub, the same SSD), unless the board tells meanwhile that the SSD
// was taken out or another put in (ForgetBoardPortDrive). Port 0 when the station does not know
// it: the board port's drive as held before, else the first run drive the next discovery finds
// gone (a drive the operator takes out of a hub port at that very moment may be taken for it,
// and is then not auto tested: never a drive run twice).
void HoldDriveRunThroughPowerCut(int port, int board_port);
void ForgetBoardPortDrive(int board_port);

// 1 when the drive runs its system firmware and holds a data partition that the settings do not
// allow to be ignored.
int IsSysFwWithNtfsPartition(BYTE port);

// A device removal: the port whose drive is the removed device is marked emptied, so that the
// next discovery takes what it then finds there for another drive, as it would had it seen the
// port empty (a drive swapped behind the same bridge while the station was busy, or faster than
// the discovery's delay). An identifier that names no drive's port (a scanner, a mouse) marks
// nothing. Any thread.
void RememberRemoval(const std::string& instance_id);

// True when the drive discovery found on the port was removed since (RememberRemoval): whatever
// is there now is not the drive the port's records describe.
bool PortRemovedSinceDiscovery(int port);

// Changes whenever a discovery finds on the port anything but the drive it knew there: a drive
// confirmed while this stayed the same (and PortRemovedSinceDiscovery stayed false) is the drive
// on the port now. Any thread.
std::uint64_t PortArrivals(int port);

// True when the discovery under way found on the port the drive it knew there before (not a drive
// that arrived, another drive, or one removed and brought back meanwhile). For the discovery's own
// reports (DiscoveryHost::ReportDevicePort), on its thread.
bool PortKeptItsDrive(int port);

// What the window does with a device arrival or removal.
struct DeviceChangeAction {
  bool act = false;              // false: nothing at all (a run is active)
  bool link_arrived = false;     // hand the arrival to the power-control station, no rescan
  std::uint32_t delay_ms = 0;    // otherwise: START off, discovery after this delay
};
DeviceChangeAction OnDeviceChange(platform::DeviceEventKind kind, bool running, bool automp_waits_for_link);

// Auto port mapping: the customized map is emptied and filled by the next arrivals.
void BeginAutoPortMapping();
void EndAutoPortMapping();
// "Please insert the 1st device!", then the prompt after n drives are mapped.
std::string AutoMappingPrompt(int mapped);

// One device-number edit of a panel.
struct DeviceNumberEdit {
  bool enabled = false;
  std::string text;
};
using DeviceNumberEdits = std::array<DeviceNumberEdit, kSlotCount>;

// The check of START and Save Port: nothing, or the message of the first bad edit. empty_or_range
// tells whether the message is one after which Save Port is offered again at START.
struct DeviceNumberProblem {
  std::string message;
  bool empty_or_range = false;
};
std::optional<DeviceNumberProblem> CheckDeviceNumbers(const DeviceNumberEdits& edits);

// Save Port: checks the edits (message on the first bad one, nothing stored) and stores the
// port of every mapped, ready slot under the number in its edit. True when stored.
bool SaveCustomizedPortMap(const DeviceNumberEdits& edits, DiscoveryHost& host);

// 1-based slot of the customized map that names the port; 0 when none does.
int CustomizedSlotNumberOf(WORD port);

// Text of a mapped slot's device-number edit while the customized map is on: the number the map
// gives the port, or the slot's own number for a port the map does not name.
std::string DeviceNumberEditText(int slot, WORD port);

// Zeroes the hub-port scratch table and the port records (Save Port before its rediscovery), but
// for each port's drive identity and whether that drive ran since it arrived.
void ClearPortRecords();
