// The seam inside the simulated drive between its NVMe controller front end (admin and I/O
// commands, vendor mode on and off, leaving and rejoining the bus, Identify, log pages, the
// namespace) and the program the controller runs (ROM loader, diagnostic, sorting or system
// firmware), which answers the vendor exchange and owns controller RAM and the NAND.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace simdrive {

// The program the controller runs.
enum class Program : std::uint8_t { Loader, Diagnostic, Sorting, System };

// Text the running program shows inside bytes 32..71 of the Identify Controller data
// ("Loader", "GDP", "RDT"; the system firmware shows the configured model instead).
std::string_view ProgramIdentifyText(Program program);

// What the controller front end offers the running program.
class ControllerServices {
 public:
  virtual ~ControllerServices() = default;
  virtual Program RunningProgram() const = 0;
  // Starts another program: the drive leaves the bus for its configured off-bus time (on the
  // platform clock), vendor mode is cleared, and Identify shows the new program afterwards.
  virtual void SwitchProgram(Program next) = 0;
  // The serial number a started firmware reports in Identify (from its parameter page).
  virtual void ReportSerial(std::string_view /*serial*/) {}
  // The model number a started firmware reports in Identify (from its parameter page).
  virtual void ReportModel(std::string_view /*model*/) {}
  // Whether the loader's last boot from flash refused the image it found (the controller then
  // stays in its ROM loader and says so in Identify).
  virtual void ReportBootFailure(bool /*failed*/) {}
};

// NVMe completion status values the programs answer with (status code type 0).
inline constexpr std::uint16_t kNvmeSuccess = 0x0000;
inline constexpr std::uint16_t kNvmeInvalidField = 0x0002;
inline constexpr std::uint16_t kNvmeCommandSequenceError = 0x000C;
inline constexpr std::uint16_t kNvmeInternalError = 0x0006;
// Not a status a program sends: the program did not answer at all. The front end then gives the
// host nothing until the host's own time-out for the command has passed.
inline constexpr std::uint16_t kNoAnswer = 0xFFFF;

// The running program's side of the vendor exchange. The front end calls it for admin 0xC1
// (data to the drive) and 0xC2 (data from the drive) while vendor mode is on, after checking
// dword 14 = 0x00123400 | sub-code and that the data length matches dword 10 / dword 15.
// sub-code 0xFF is a command phase: data is one 512-byte sector holding the command block.
class VendorFirmware {
 public:
  virtual ~VendorFirmware() = default;
  // Admin 0xC1. Returns an NVMe status (kNvmeSuccess or an error).
  virtual std::uint16_t VendorWrite(std::uint8_t sub_code, std::span<const std::uint8_t> data) = 0;
  // Admin 0xC2. Fills data; returns an NVMe status.
  virtual std::uint16_t VendorRead(std::uint8_t sub_code, std::span<std::uint8_t> data) = 0;
  // Called by the front end whenever the running program changes (a pending exchange is dropped).
  virtual void OnProgramChanged(Program now_running) = 0;
  // A log page the running program keeps itself (4,096 bytes, zeroed by the caller); false
  // when it keeps none of that identifier.
  virtual bool FillLogPage(std::uint8_t /*log_id*/, std::span<std::uint8_t> /*page*/) const { return false; }
};

}  // namespace simdrive
