// What the drive library needs of the operating system to talk to one drive: open it by path
// for the length of one operation, send it a SCSI command block or an NVMe submission entry,
// ask the storage stack for its Identify data or a log page, and read its device number.
// A backend (simulated drives or the real kernel) is chosen once at start-up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Error values a backend reports (the numbering of the host's error codes).
inline constexpr int kErrorNone = 0;
inline constexpr int kErrorIo = 5;
inline constexpr int kErrorNoMemory = 12;
// Another program holds or opened the drive while one of the station's command sequences was
// under way on it: its commands may have crossed the station's.
inline constexpr int kErrorBusy = 16;
inline constexpr int kErrorNoDevice = 19;
inline constexpr int kErrorInvalid = 22;
inline constexpr int kErrorNotSupported = 95;
inline constexpr int kErrorTimedOut = 110;
inline constexpr int kErrorNoEntry = 2;

enum class DataDirection : std::uint8_t { None, ToDevice, FromDevice };

// One SCSI command block with its data. data is the caller's buffer: read from for ToDevice,
// written to for FromDevice; its size is the transfer length.
struct ScsiRequest {
  std::array<std::uint8_t, 16> cdb{};
  std::uint8_t cdb_length = 0;  // 6 to 16
  DataDirection direction = DataDirection::None;
  std::span<std::uint8_t> data;
  std::uint32_t timeout_s = 10;
};

struct ScsiResult {
  bool ok = false;               // the request reached the device and came back
  std::uint8_t scsi_status = 0;  // 0 GOOD, 2 CHECK CONDITION, ...
  std::array<std::uint8_t, 32> sense{};
  std::uint8_t sense_length = 0;
  std::uint32_t bytes_moved = 0;
  int error = kErrorNone;  // host error when !ok
};

enum class NvmeQueue : std::uint8_t { Admin, Io };

// One NVMe command: the 64-byte submission entry exactly as the controller sees it (little-
// endian dwords) and its data in the caller's buffer.
struct NvmeRequest {
  NvmeQueue queue = NvmeQueue::Admin;
  std::array<std::uint8_t, 64> command{};
  DataDirection direction = DataDirection::None;
  std::span<std::uint8_t> data;
  std::uint32_t timeout_s = 10;
};

struct NvmeResult {
  bool ok = false;           // the command was issued and completed (whatever its status)
  std::uint16_t status = 0;  // NVMe completion status (status code type << 8 | status code)
  std::uint32_t dword0 = 0;  // completion dword 0
  int error = kErrorNone;    // host error when !ok
};

// The storage stack's own Identify / Get Log Page of a directly attached NVMe drive.
enum class StorageQueryKind : std::uint8_t { Identify, LogPage };

struct StorageQuery {
  StorageQueryKind kind = StorageQueryKind::Identify;
  std::uint32_t request_value = 0;      // Identify: CNS; log page: the log identifier
  std::uint32_t request_sub_value = 0;  // Identify: the namespace; log page: 0
  std::span<std::uint8_t> data;         // 4,096 bytes
};

// Bytes a log page query moves into a buffer of the given size: the page's own size for the
// standard pages of fixed size (512 for the health and the firmware slot pages), else the whole
// buffer (whole dwords).
inline std::uint32_t QueryLogPageBytes(std::uint32_t log_id, std::size_t buffer_bytes) {
  const auto room = static_cast<std::uint32_t>(buffer_bytes & ~std::size_t{3});
  const bool fixed = log_id == 0x02 || log_id == 0x03;
  return fixed && room > 512 ? 512 : room;
}

struct StorageQueryResult {
  bool ok = false;
  std::uint32_t data_offset = 40;  // where the data sat in the answer, counted from its protocol data
  std::uint32_t data_length = 0;   // bytes of data returned
  std::uint16_t status = 0;        // NVMe completion status when the backend sees it
  int error = kErrorNone;
};

struct DeviceNumberResult {
  bool ok = false;
  std::uint32_t number = 0;
  int error = kErrorNone;
};

// A drive opened by path. Closed when the object is destroyed. Calls on one object come from
// one thread.
class Device {
 public:
  virtual ~Device() = default;
  // Sends one SCSI command block; the data moves in the caller's buffer.
  virtual ScsiResult Scsi(const ScsiRequest& request) = 0;
  // Sends one NVMe admin or I/O command; the data moves in the caller's buffer.
  virtual NvmeResult Nvme(const NvmeRequest& request) = 0;
  // Identify or Get Log Page through the storage stack; fills request.data.
  virtual StorageQueryResult QueryStorage(const StorageQuery& query) = 0;
  // The number the host gives the disk (the number in its physical-drive path).
  virtual DeviceNumberResult DeviceNumber() = 0;
};

// Where devices come from.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  // Opens the device at path. Returns the device (owned by the caller) or null with *error set.
  virtual std::unique_ptr<Device> Open(const std::string& path, int* error) = 0;
  // The path of the disk with the given device number, as Open accepts it.
  virtual std::string PhysicalDrivePath(std::uint32_t number) = 0;
  // Opens the device at path once for a run and keeps it (see DriveHold): while the returned
  // object lives, Open of the path hands back that device. Null with *error = kErrorNone when
  // the backend holds nothing for the path (each Open then opens it, as without a hold); null
  // with *error set when it could not be opened.
  virtual std::shared_ptr<void> Hold(const std::string& /*path*/, int* error) {
    if (error != nullptr) *error = kErrorNone;
    return nullptr;
  }
  // The program that has the drive, when a hold of the path that lives now was refused for it
  // ("corvath (pid 812)"; "" when it was not refused, or the backend holds nothing).
  virtual std::string HoldRefusal(const std::string& /*path*/) { return {}; }
  // The drive the path leads to, as the power gate counts commands: two paths of one drive (a
  // directly attached drive's own path and its physical-drive path) give the same key. By
  // default the path itself.
  virtual std::string DriveKey(const std::string& path) { return path; }
};

// Chooses the backend for the whole process (not owned; it must outlive every use). Called once
// at start-up, or by tests before they drive anything.
void SetDeviceBackend(DeviceBackend* backend);
// The chosen backend, or null.
DeviceBackend* CurrentDeviceBackend();

// Opens path on the chosen backend. Null with *error = kErrorNoDevice when no backend is chosen.
// Once the calling thread is asked to stop (thread_control.h), the open and every request on an
// opened device are refused without reaching the drive, except the rest of a command that the
// thread's DeviceSequence has already begun on the drive: its further requests (a tunnelled
// command's data or completion phase) go on, so the drive is never left holding half a command.
std::unique_ptr<Device> OpenDevice(const std::string& path, int* error);
// PhysicalDrivePath on the chosen backend ("" when none is chosen).
std::string PhysicalDrivePath(std::uint32_t number);

// One command's sequence of requests on one open device: while a DeviceSequence lives on a
// thread, OpenDevice of a path that was already opened on that thread within it hands back the
// same open device instead of opening the path again, and the device is closed when the
// outermost sequence of the thread ends. A tunnelled command's phases then travel on one
// descriptor, and no other process's command is let in by a close and an open between them.
// Sequences nest; a failed open is not kept (the next OpenDevice tries again).
class DeviceSequence {
 public:
  DeviceSequence();
  ~DeviceSequence();
  DeviceSequence(const DeviceSequence&) = delete;
  DeviceSequence& operator=(const DeviceSequence&) = delete;
};

// A drive held for a run (or a Tools command, a scan, a refresh): while a hold of its path lives,
// a backend that holds drives (the Linux one) keeps the drive's node open, exclusively, and every
// OpenDevice of the path on any thread hands back that node, one thread's device at a time; the
// drive is opened once and no other program's open can come between the run's commands. Holds of
// one path share the node. With a backend that holds nothing each OpenDevice opens as before.
class DriveHold {
 public:
  explicit DriveHold(const std::string& path);
  DriveHold(const DriveHold&) = delete;
  DriveHold& operator=(const DriveHold&) = delete;
  // True when the backend holds the drive for this hold.
  bool Held() const { return held_ != nullptr; }
  // The host error of a hold that could not open the drive (kErrorNone otherwise); kErrorBusy
  // when another program had the drive open as the hold began: every open of the path then
  // fails as busy while the hold lives.
  int Error() const { return error_; }
  // The program that has the drive when the hold was refused (kErrorBusy); "" otherwise.
  const std::string& Refusal() const { return refusal_; }

 private:
  std::shared_ptr<void> held_;
  int error_ = kErrorNone;
  std::string refusal_;
};

// The power gate. Every command sent to a drive is counted as open on that drive from its first
// request until it has come back: a single request, or the whole sequence of a DeviceSequence (a
// tunnelled command's phases), whichever thread sends it. A change of a drive's supply (a port of
// a power board switched off, on or into loop-back) is made inside a PowerChange naming the
// drives it changes: it begins only once no command is open on any of them, and from the moment
// it is asked for until it ends no new command starts on them: a request that would begin one
// waits (on the system clock, within its own time-out) and fails with kErrorTimedOut, sending
// nothing, if the change outlasts it. Commands on other drives go on. The requests of a command
// already open go on, so a command is never cut between its phases. Drives are named by the path
// the host opens them by (the backend's DriveKey ties the paths of one drive together).
//
// A board port's drive is not always known to the host (a drive found by discovery alone is bound
// to no port): a change that names no drive waits for every drive and holds them all.
class PowerChange {
 public:
  // Waits until no command is open on the drives at drive_paths (every drive when the list is
  // empty), holding new ones on them back from the start of the wait. Without a change when the
  // calling thread is asked to stop meanwhile (then nothing is held).
  explicit PowerChange(const std::vector<std::string>& drive_paths = {});
  ~PowerChange();
  PowerChange(const PowerChange&) = delete;
  PowerChange& operator=(const PowerChange&) = delete;
  // True when the change may be made: no command is open on its drives and none starts on them
  // until it ends.
  explicit operator bool() const { return held_; }

  struct Asked;

 private:
  std::unique_ptr<Asked> asked_;
  bool held_ = false;
};

// A job on a drive that is not one of the host's commands: a program that works on the drive's
// disk from its start to its end (a format run), on whatever thread it runs. The power gate
// counts it open on the drive, as a command, for the job's whole life, so a change of the drive's
// supply waits for its end (and a change of another drive does not). It begins only while no
// change of the drive is asked for or under way: it waits up to timeout_s of system time for one
// to end, and is not begun if it does not (nor once the calling thread is asked to stop).
class DriveJob {
 public:
  explicit DriveJob(const std::string& path, std::uint32_t timeout_s = 10);
  ~DriveJob();
  DriveJob(const DriveJob&) = delete;
  DriveJob& operator=(const DriveJob&) = delete;
  // True when the job is counted on its drive.
  explicit operator bool() const { return begun_; }

 private:
  std::string drive_;
  bool begun_ = false;
};

// Commands open on the drives now (all threads), or on the drive at path.
int OpenDriveCommands();
int OpenDriveCommands(const std::string& path);
// True while a power change is asked for or under way (on any drive, or on the drive at path:
// one that names it or names no drive).
bool PowerChangePending();
bool PowerChangePending(const std::string& path);
// True while a power change asked for waits for a command still open on one of its drives (not
// for another change, nor for the board once it is under way).
bool PowerChangeWaitsForCommands();

// Little-endian access to submission entries and data buffers.
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
// Dword n of a 64-byte submission entry.
inline std::uint32_t CommandDword(const std::array<std::uint8_t, 64>& command, int n) {
  return LoadLe32(command.data() + 4 * n);
}
inline void SetCommandDword(std::array<std::uint8_t, 64>& command, int n, std::uint32_t value) {
  StoreLe32(command.data() + 4 * n, value);
}

}  // namespace platform
