// qx_usb_gadget: USB-to-NVMe bridges and the power board as real USB devices of the running
// kernel, for the QEMU check. Each drive is a configfs gadget with one Bulk-Only mass-storage
// interface served through FunctionFS by a simulated drive behind a simulated bridge; the board is
// a configfs gadget with the HID function served through /dev/hidgN by the simulated board. The
// device controllers are dummy_hcd's ("dummy_udc.N"), each on a bus of its own.
//
// Usage (as root, with configfs, usb_f_fs, usb_f_hid and dummy_hcd num=<drives + 1> loaded):
//   qx_usb_gadget --tool <folder> [--drive jmicron|asmedia]... [--foreign-a1 keep|drop] [--board]
//                 [--control <fifo>]
//   --tool <folder>    the demo tool folder whose settings and flash the drives carry
//   --drive <bridge>   one drive behind that bridge; the k-th (from 0) is drive k on UDC
//                      dummy_udc.k: JMicron 152D:0583, ASMedia 174C:2362, USB serial
//                      "QXSIM%04d" (k + 1), drive serial "SIMQX%015d" (k + 1)
//   --foreign-a1 keep|drop
//                      what the JMicron bridges do with a command waiting for its data phase when
//                      another A1 CDB (udev's ATA pass-through, a reply phase) comes in between:
//                      keep it (the default) or drop it, so its data phase is refused
//   --board            the power board (0483:5750, 64-byte input and output reports) on the UDC
//                      after the drives. Board port k is drive k's slot: powering the port on binds
//                      drive k's gadget to its UDC (the kernel sees it arrive), powering it off
//                      unbinds it. The board starts as the board does: every port of a drive holds
//                      an SSD (its plug flag set) and is powered off, so no drive is bound. Without
//                      --board every drive is bound at start.
//   --control <fifo>   a FIFO (made when missing) read one command per line:
//                        stall <k>       drive k stops answering every command (until clear)
//                        clear <k>       ends every fault of drive k
//                      The three one-shot faults aim at drive k's next tunnel data phase (the
//                      data or completion CDB of a command tunnelled to the drive), whatever
//                      other commands (udev's probes, partition reads) come before it:
//                        short <k> <n>   it sends at most n bytes to the host (the status
//                                        wrapper tells the residue); no effect on data out
//                        check <k>       it ends in CHECK CONDITION (ABORTED COMMAND, INTERNAL
//                                        TARGET FAILURE), nothing run
//                        badcsw <k>      its status wrapper has a wrong signature
//                        unbind <k>      drive k's gadget leaves its UDC (a removal)
//                        bind <k>        drive k's gadget joins its UDC (an arrival)
//                      After each line the program appends "<line> ok" or "<line> error" to
//                      <fifo>.done, so a caller knows when the command took effect
//                      (tests/qemu/gadget_control.h does that).
// Prints "QXGADGET READY" once every gadget is set up (and bound where it should be), then
// serves until killed. With dummy_hcd's is_super_speed=1 the drives connect at SuperSpeed, as the
// bridges do; the host then takes transfers of up to 1 MiB (at high speed 120 KiB).
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "simdrive/power_board.h"
#include "station/core/command_line.h"
#include "station/sim/sim_usb_station.h"
#include "station/sim/station_sim.h"
#include "tests/qemu/gadget/bulk_only.h"

namespace fs = std::filesystem;

namespace {

const fs::path kGadgets = "/sys/kernel/config/usb_gadget";
constexpr std::size_t kMaxPacket = 1024;  // bulk packets at most (SuperSpeed)
constexpr std::size_t kChunk = 64 * 1024;  // one FunctionFS transfer at most

bool WriteText(const fs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "qx_usb_gadget: open %s: %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int error = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "qx_usb_gadget: write %s to %s: %s\n", text.c_str(), file.c_str(), std::strerror(error));
    return false;
  }
  return true;
}

bool MakeDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
  std::fprintf(stderr, "qx_usb_gadget: mkdir %s: %s\n", dir.c_str(), std::strerror(errno));
  return false;
}

struct GadgetIds {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::string manufacturer, product_name, serial;
};

// The gadget folder with its IDs, strings and configuration c.1 holding the function.
bool MakeGadget(const fs::path& gadget, const GadgetIds& ids, const std::string& function) {
  char hex[8];
  bool ok = MakeDir(gadget);
  std::snprintf(hex, sizeof hex, "0x%04x", ids.vendor);
  ok = ok && WriteText(gadget / "idVendor", hex);
  std::snprintf(hex, sizeof hex, "0x%04x", ids.product);
  ok = ok && WriteText(gadget / "idProduct", hex) && WriteText(gadget / "bcdDevice", "0x0100") &&
       WriteText(gadget / "bcdUSB", "0x0200");
  ok = ok && MakeDir(gadget / "strings" / "0x409") &&
       WriteText(gadget / "strings" / "0x409" / "manufacturer", ids.manufacturer) &&
       WriteText(gadget / "strings" / "0x409" / "product", ids.product_name) &&
       WriteText(gadget / "strings" / "0x409" / "serialnumber", ids.serial);
  ok = ok && MakeDir(gadget / "configs" / "c.1") && WriteText(gadget / "configs" / "c.1" / "MaxPower", "100");
  ok = ok && MakeDir(gadget / "functions" / function);
  return ok;
}

// Waits until the host has configured the gadget on the UDC (it enumerated it).
bool WaitConfigured(const std::string& udc) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in("/sys/class/udc/" + udc + "/state");
    std::string state;
    std::getline(in, state);
    if (state == "configured") return true;
    ::usleep(50000);
  }
  std::fprintf(stderr, "qx_usb_gadget: %s not configured by the host\n", udc.c_str());
  return false;
}

bool LinkFunction(const fs::path& gadget, const std::string& function) {
  const fs::path link = gadget / "configs" / "c.1" / function;
  if (fs::is_symlink(link)) return true;
  if (::symlink((gadget / "functions" / function).c_str(), link.c_str()) == 0) return true;
  std::fprintf(stderr, "qx_usb_gadget: link %s: %s\n", function.c_str(), std::strerror(errno));
  return false;
}

// ---- One bridged drive ------------------------------------------------------------------------

struct __attribute__((packed)) StorageDescriptors {
  usb_functionfs_descs_head_v2 header;
  __le32 fs_count;
  __le32 hs_count;
  __le32 ss_count;
  struct __attribute__((packed)) {
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio in;
    usb_endpoint_descriptor_no_audio out;
  } fs, hs;
  struct __attribute__((packed)) {
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio in;
    usb_ss_ep_comp_descriptor in_companion;
    usb_endpoint_descriptor_no_audio out;
    usb_ss_ep_comp_descriptor out_companion;
  } ss;
};

struct __attribute__((packed)) StorageStrings {
  usb_functionfs_strings_head header;
  __le16 language;
  char interface[13];
};

StorageDescriptors MakeDescriptors() {
  StorageDescriptors d{};
  d.header.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  d.header.length = htole32(sizeof d);
  d.header.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_SS_DESC);
  d.fs_count = htole32(3);
  d.hs_count = htole32(3);
  d.ss_count = htole32(5);
  for (auto* set : {&d.fs, &d.hs}) {
    const std::uint16_t packet = set == &d.fs ? 64 : 512;
    set->interface.bLength = sizeof set->interface;
    set->interface.bDescriptorType = USB_DT_INTERFACE;
    set->interface.bNumEndpoints = 2;
    set->interface.bInterfaceClass = USB_CLASS_MASS_STORAGE;
    set->interface.bInterfaceSubClass = 0x06;  // SCSI transparent command set
    set->interface.bInterfaceProtocol = 0x50;  // Bulk-Only
    set->interface.iInterface = 1;
    set->in.bLength = sizeof set->in;
    set->in.bDescriptorType = USB_DT_ENDPOINT;
    set->in.bEndpointAddress = 1 | USB_DIR_IN;
    set->in.bmAttributes = USB_ENDPOINT_XFER_BULK;
    set->in.wMaxPacketSize = htole16(packet);
    set->out = set->in;
    set->out.bEndpointAddress = 2 | USB_DIR_OUT;
  }
  // SuperSpeed: the bridges are USB 3 devices; the host then also moves larger transfers.
  d.ss.interface = d.hs.interface;
  d.ss.in = d.hs.in;
  d.ss.in.wMaxPacketSize = htole16(1024);
  d.ss.out = d.hs.out;
  d.ss.out.wMaxPacketSize = htole16(1024);
  d.ss.in_companion.bLength = sizeof d.ss.in_companion;
  d.ss.in_companion.bDescriptorType = USB_DT_SS_ENDPOINT_COMP;
  d.ss.out_companion = d.ss.in_companion;
  return d;
}

StorageStrings MakeStrings() {
  StorageStrings s{};
  s.header.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
  s.header.length = htole32(sizeof s);
  s.header.str_count = htole32(1);
  s.header.lang_count = htole32(1);
  s.language = htole16(0x0409);
  std::memcpy(s.interface, "Mass Storage", 13);
  return s;
}

void NoOpSignal(int) {}

bool g_trace = false;  // --trace: one line per command on stderr

class BridgedDrive {
 public:
  BridgedDrive(int index, station_sim::StationDrive drive) : index_(index), drive_(std::move(drive)) {}

  bool SetUp() {
    const bool asmedia = drive_.drive->GetAttachment() == simdrive::Attachment::ASMedia;
    GadgetIds ids;
    ids.vendor = asmedia ? 0x174C : 0x152D;
    ids.product = asmedia ? 0x2362 : 0x0583;
    ids.manufacturer = asmedia ? "ASMedia" : "JMicron";
    ids.product_name = asmedia ? "ASM2362 USB NVMe Bridge" : "JMS583 USB NVMe Bridge";
    char serial[24];
    std::snprintf(serial, sizeof serial, "QXSIM%04d", index_ + 1);
    ids.serial = serial;
    gadget_ = kGadgets / ("qxdrive" + std::to_string(index_));
    const std::string function = "ffs.qxdrive" + std::to_string(index_);
    if (!MakeGadget(gadget_, ids, function) || !LinkFunction(gadget_, function)) return false;
    mount_ = "/dev/qxffs" + std::to_string(index_);
    if (!MakeDir(mount_)) return false;
    if (::mount(("qxdrive" + std::to_string(index_)).c_str(), mount_.c_str(), "functionfs", 0, nullptr) != 0 &&
        errno != EBUSY) {
      std::fprintf(stderr, "qx_usb_gadget: mount functionfs: %s\n", std::strerror(errno));
      return false;
    }
    ep0_ = ::open((mount_ / "ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0_ < 0) return false;
    const StorageDescriptors descriptors = MakeDescriptors();
    const StorageStrings strings = MakeStrings();
    if (::write(ep0_, &descriptors, sizeof descriptors) != sizeof descriptors ||
        ::write(ep0_, &strings, sizeof strings) != sizeof strings) {
      std::fprintf(stderr, "qx_usb_gadget: FunctionFS descriptors: %s\n", std::strerror(errno));
      return false;
    }
    in_ = ::open((mount_ / "ep1").c_str(), O_RDWR | O_CLOEXEC);
    out_ = ::open((mount_ / "ep2").c_str(), O_RDWR | O_CLOEXEC);
    if (in_ < 0 || out_ < 0) return false;
    control_thread_ = std::thread([this] { ServeControl(); });
    data_thread_ = std::thread([this] { ServeData(); });
    return true;
  }

  bool Bind(bool bound) {
    std::lock_guard<std::mutex> lock(bind_mutex_);
    return WriteText(gadget_ / "UDC", bound ? "dummy_udc." + std::to_string(index_) : "\n");
  }

  // Control commands.
  void Stall(bool on) { stalled_.store(on); }
  void Clear() {
    stalled_.store(false);
    std::lock_guard<std::mutex> lock(fault_mutex_);
    faults_ = {};
    drive_.drive->SetFaultPlan({});
  }
  void ShortNext(std::uint32_t bytes) {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    faults_.short_bytes = bytes;
  }
  void BadCswNext() {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    faults_.bad_csw = true;
  }
  void CheckNext() {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    faults_.check = true;
  }

 private:
  void ServeControl() {
    usb_functionfs_event events[4];
    for (;;) {
      const ssize_t n = ::read(ep0_, events, sizeof events);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "qx_usb_gadget: drive %d ep0: %s\n", index_, std::strerror(errno));
        ::usleep(100000);
        continue;
      }
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
        if (events[i].type == FUNCTIONFS_SETUP) Setup(events[i].u.setup);
        if (events[i].type == FUNCTIONFS_ENABLE) {
          // The bulk packet size of the speed the host connected at.
          std::ifstream in("/sys/class/udc/dummy_udc." + std::to_string(index_) + "/current_speed");
          std::string speed;
          std::getline(in, speed);
          max_packet_.store(speed.rfind("super-speed", 0) == 0 ? 1024 : speed == "full-speed" ? 64 : 512);
        }
      }
    }
  }

  void Setup(const usb_ctrlrequest& setup) {
    const bool in = (setup.bRequestType & USB_DIR_IN) != 0;
    const bool klass = (setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS;
    if (klass && setup.bRequest == 0xFE && in) {  // Get Max LUN: one LUN
      const std::uint8_t max_lun = 0;
      if (::write(ep0_, &max_lun, 1) < 0) std::perror("qx_usb_gadget: Get Max LUN");
      return;
    }
    if (klass && setup.bRequest == 0xFF && !in) {  // Bulk-Only Mass Storage Reset
      if (::read(ep0_, nullptr, 0) < 0) std::perror("qx_usb_gadget: reset");
      // The command in progress is abandoned: the data thread leaves any transfer it waits on
      // and reads the next command block.
      reset_.store(true);
      pthread_kill(data_thread_.native_handle(), SIGUSR1);
      return;
    }
    // Anything else is refused: a stall of the control pipe.
    if (in) {
      if (::read(ep0_, nullptr, 0) < 0) {
      }
    } else if (::write(ep0_, nullptr, 0) < 0) {
    }
  }

  // Reads exactly data.size() bytes from the host; false when the transfer broke off.
  bool ReadAll(std::span<std::uint8_t> data) {
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(out_, data.data() + got, std::min(kChunk, data.size() - got));
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
      if (reset_.load()) return false;
    }
    return true;
  }

  bool WriteAll(std::span<const std::uint8_t> data) {
    std::size_t put = 0;
    while (put < data.size()) {
      const ssize_t n = ::write(in_, data.data() + put, std::min(kChunk, data.size() - put));
      if (n <= 0) return false;
      put += static_cast<std::size_t>(n);
      if (reset_.load()) return false;
    }
    return true;
  }

  void ServeData() {
    std::vector<std::uint8_t> block(kMaxPacket);
    std::vector<std::uint8_t> data_out;
    for (;;) {
      reset_.store(false);
      const ssize_t n = ::read(out_, block.data(), block.size());
      if (n < 0) {
        // Disabled (a reset or an unbind) or interrupted: wait for the next command block.
        if (errno != EINTR && errno != ESHUTDOWN && errno != ECONNRESET) ::usleep(10000);
        continue;
      }
      const auto cbw = qxgadget::ParseCbw(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
      if (!cbw || stalled_.load()) continue;  // no answer: the host times out and resets
      data_out.clear();
      // A data phase above the bridge's limit is never taken into memory: it is refused.
      if (!cbw->to_host && cbw->length > 0 && !qxgadget::Oversized(*cbw)) {
        data_out.assign(cbw->length, 0);
        if (!ReadAll(data_out)) continue;
      }
      qxgadget::WireFaults faults;
      if (qxgadget::TunnelDataPhase(drive_.drive->GetAttachment(), *cbw)) {
        std::lock_guard<std::mutex> lock(fault_mutex_);
        faults = std::exchange(faults_, {});
      }
      const qxgadget::BulkAnswer answer = qxgadget::RunCommand(*drive_.drive, *cbw, data_out, faults, max_packet_.load());
      if (g_trace) {
        std::fprintf(stderr, "qx_usb_gadget: drive %d cdb %02x %02x length %u: status %d residue %u%s (command %u)\n",
                     index_, cbw->cdb[0], cbw->cdb[1], cbw->length, static_cast<int>(answer.status), answer.residue,
                     answer.answered ? "" : " no answer", drive_.drive->CommandCount());
      }
      if (!answer.answered || stalled_.load()) continue;
      if (answer.halt_out) {
        // A write on the bulk-out endpoint stalls it; the host clears the halt and reads the status.
        const std::uint8_t unused = 0;
        if (::write(out_, &unused, 1) >= 0 || errno != EBADMSG) {
          if (reset_.load()) continue;
        }
      }
      if (!answer.data_in.empty() && !WriteAll(answer.data_in)) continue;
      if (answer.halt_in) {
        // A read on the bulk-in endpoint stalls it; the host clears the halt and reads the status.
        std::uint8_t unused;
        if (::read(in_, &unused, 1) >= 0 || errno != EBADMSG) {
          if (reset_.load()) continue;
        }
      }
      if (reset_.load()) continue;
      if (!WriteAll(answer.csw)) continue;
    }
  }

  int index_;
  station_sim::StationDrive drive_;
  fs::path gadget_;
  fs::path mount_;
  int ep0_ = -1, in_ = -1, out_ = -1;
  std::atomic<bool> stalled_{false};
  std::atomic<std::size_t> max_packet_{kMaxPacket};
  std::atomic<bool> reset_{false};
  std::mutex fault_mutex_;
  qxgadget::WireFaults faults_;
  std::mutex bind_mutex_;
  std::thread control_thread_;
  std::thread data_thread_;
};

// ---- The power board --------------------------------------------------------------------------

// Vendor page, 64-byte input report and 64-byte output report, no report IDs.
constexpr std::uint8_t kBoardReportDescriptor[] = {
    0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8
    0x95, 0x40,        //   report count 64
    0x09, 0x01,        //   usage 1
    0x81, 0x02,        //   input (data, variable, absolute)
    0x95, 0x40,        //   report count 64
    0x09, 0x01,        //   usage 1
    0x91, 0x02,        //   output (data, variable, absolute)
    0xC0,              // end collection
};

class Board {
 public:
  explicit Board(int udc) : udc_(udc), board_(simdrive::MakeSimPowerBoard()) {}

  simdrive::SimPowerBoard& Model() { return *board_; }

  bool SetUp() {
    const fs::path gadget = kGadgets / "qxboard";
    GadgetIds ids{0x0483, 0x5750, "QX", "Power Board", "QXBOARD0001"};
    const fs::path function = gadget / "functions" / "hid.board";
    if (!MakeGadget(gadget, ids, "hid.board")) return false;
    std::ofstream(function / "report_desc", std::ios::binary)
        .write(reinterpret_cast<const char*>(kBoardReportDescriptor), sizeof kBoardReportDescriptor);
    if (!WriteText(function / "protocol", "0") || !WriteText(function / "subclass", "0") ||
        !WriteText(function / "report_length", "64") || !LinkFunction(gadget, "hid.board") ||
        !WriteText(gadget / "UDC", "dummy_udc." + std::to_string(udc_))) {
      return false;
    }
    // The function's character device: the minor of the hid function, named hidg<N>.
    const std::string dev = ReadLine(function / "dev");
    fs::path node;
    for (int i = 0; i < 50 && node.empty(); ++i) {
      for (const auto& entry : fs::directory_iterator("/dev")) {
        if (entry.path().filename().string().rfind("hidg", 0) == 0 &&
            ReadLine(fs::path("/sys/class/hidg") / entry.path().filename() / "dev") == dev) {
          node = entry.path();
        }
      }
      if (node.empty()) ::usleep(100000);
    }
    if (node.empty()) {
      std::fprintf(stderr, "qx_usb_gadget: no /dev/hidg node for %s\n", dev.c_str());
      return false;
    }
    fd_ = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

 private:
  static std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
  }

  void Serve() {
    std::uint8_t report[simdrive::kHidReportLength] = {};
    for (;;) {
      // An output report from the host: 64 bytes, after report number 0.
      const ssize_t n = ::read(fd_, report + 1, 64);
      if (n < 0) {
        if (errno != EINTR) ::usleep(10000);
        continue;
      }
      if (n != 64) continue;
      report[0] = 0;
      std::vector<std::uint8_t> reply;
      if (!board_->Write(report, sizeof report, reply) || reply.size() != simdrive::kHidReportLength) continue;
      if (::write(fd_, reply.data() + 1, 64) != 64) std::perror("qx_usb_gadget: board reply");
    }
  }

  int udc_;
  std::shared_ptr<simdrive::SimPowerBoard> board_;
  int fd_ = -1;
  std::thread thread_;
};

// ---- Control FIFO -----------------------------------------------------------------------------

bool RunControl(const std::string& line, std::vector<std::unique_ptr<BridgedDrive>>& drives) {
  std::istringstream in(line);
  std::string verb;
  int k = -1;
  in >> verb >> k;
  if (k < 0 || k >= static_cast<int>(drives.size())) return false;
  BridgedDrive& drive = *drives[static_cast<std::size_t>(k)];
  if (verb == "stall") {
    drive.Stall(true);
  } else if (verb == "clear") {
    drive.Clear();
  } else if (verb == "short") {
    long bytes = -1;
    in >> bytes;
    if (bytes < 0) return false;
    drive.ShortNext(static_cast<std::uint32_t>(bytes));
  } else if (verb == "check") {
    drive.CheckNext();
  } else if (verb == "badcsw") {
    drive.BadCswNext();
  } else if (verb == "unbind" || verb == "bind") {
    return drive.Bind(verb == "bind");
  } else {
    return false;
  }
  return true;
}

void ServeFifo(const std::string& path, std::vector<std::unique_ptr<BridgedDrive>>& drives) {
  // Open for reading and writing, so the FIFO never reaches its end when a writer closes it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("qx_usb_gadget: control");
    return;
  }
  std::string pending;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ::usleep(10000);
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.empty()) continue;
      const bool ok = RunControl(line, drives);
      std::ofstream(path + ".done", std::ios::app) << line << (ok ? " ok" : " error") << '\n';
      std::printf("QXGADGET %s: %s\n", line.c_str(), ok ? "ok" : "error");
      std::fflush(stdout);
    }
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: qx_usb_gadget --tool <folder> [--drive jmicron|asmedia]... [--foreign-a1 keep|drop] [--board]"
               " [--control <fifo>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool, control;
  std::vector<bool> asmedia;
  bool with_board = false;
  simdrive::ForeignA1 foreign_a1 = simdrive::ForeignA1::Keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tool" && i + 1 < argc) {
      tool = argv[++i];
    } else if (arg == "--drive" && i + 1 < argc) {
      const std::string bridge = argv[++i];
      if (bridge != "jmicron" && bridge != "asmedia") return Usage();
      asmedia.push_back(bridge == "asmedia");
    } else if (arg == "--foreign-a1" && i + 1 < argc) {
      const std::string setting = argv[++i];
      if (setting != "keep" && setting != "drop") return Usage();
      foreign_a1 = setting == "keep" ? simdrive::ForeignA1::Keep : simdrive::ForeignA1::Drop;
    } else if (arg == "--trace") {
      g_trace = true;
    } else if (arg == "--board") {
      with_board = true;
    } else if (arg == "--control" && i + 1 < argc) {
      control = argv[++i];
    } else {
      return Usage();
    }
  }
  if (tool.empty()) return Usage();
  if (tool.back() != '/') tool += '/';

  struct sigaction action {};
  action.sa_handler = NoOpSignal;  // no SA_RESTART: a blocked transfer returns EINTR
  sigaction(SIGUSR1, &action, nullptr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (!fs::exists(kGadgets)) {
    if (::mount("none", "/sys/kernel/config", "configfs", 0, nullptr) != 0 && errno != EBUSY) {
      std::perror("qx_usb_gadget: mount configfs");
      return 1;
    }
  }
  if (!station_sim::LoadDemoStation(tool)) {
    std::fprintf(stderr, "qx_usb_gadget: cannot load the tool folder %s\n", tool.c_str());
    return 1;
  }

  std::vector<std::unique_ptr<BridgedDrive>> drives;
  for (std::size_t k = 0; k < asmedia.size(); ++k) {
    StationOptions options;
    options.bridges = asmedia[k] ? SimBridges::kASMedia : SimBridges::kJMicron;
    station_sim::StationDrive drive = station_sim::MakeSlotDrive(static_cast<int>(k), options);
    // The wire log would keep every transfer of a whole run.
    drive.drive->SetWireLogEnabled(false);
    drive.drive->SetForeignA1(foreign_a1);
    drives.push_back(std::make_unique<BridgedDrive>(static_cast<int>(k), std::move(drive)));
    if (!drives.back()->SetUp()) {
      std::fprintf(stderr, "qx_usb_gadget: drive %zu not set up\n", k);
      return 1;
    }
  }
  std::unique_ptr<Board> board;
  if (with_board) {
    board = std::make_unique<Board>(static_cast<int>(drives.size()));
    // Port k powered with an SSD in it binds drive k; losing the supply unbinds it.
    board->Model().SetSupplyListener([&drives](int port, bool live, bool) {
      if (port < static_cast<int>(drives.size())) drives[static_cast<std::size_t>(port)]->Bind(live);
    });
    for (std::size_t k = 0; k < drives.size() && k < simdrive::SimPowerBoard::kPorts; ++k) {
      board->Model().InsertSsd(static_cast<int>(k));
    }
    if (!board->SetUp() || !WaitConfigured("dummy_udc." + std::to_string(drives.size()))) {
      std::fprintf(stderr, "qx_usb_gadget: board not set up\n");
      return 1;
    }
  } else {
    for (auto& drive : drives) {
      if (!drive->Bind(true)) return 1;
    }
    for (std::size_t k = 0; k < drives.size(); ++k) {
      if (!WaitConfigured("dummy_udc." + std::to_string(k))) return 1;
    }
  }
  if (!control.empty()) {
    if (::mkfifo(control.c_str(), 0666) != 0 && errno != EEXIST) {
      std::perror("qx_usb_gadget: mkfifo");
      return 1;
    }
  }
  std::printf("QXGADGET READY\n");
  std::fflush(stdout);
  if (!control.empty()) {
    ServeFifo(control, drives);
  } else {
    for (;;) ::pause();
  }
  return 0;
}
