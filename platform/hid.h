// HID devices: found by vendor and product identifiers, one report written and one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct HidAttributes {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

// One open HID device; destroying it closes it. Reports carry the report number in byte 0.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  virtual std::optional<HidAttributes> Attributes() = 0;
  // Writes one whole report; true when all bytes went out.
  virtual bool WriteReport(const std::uint8_t* report, std::size_t length) = 0;
  // Reads one report of exactly length bytes, waiting at most wait_ms of system time for it;
  // false on failure or when nothing arrived in time.
  virtual bool ReadReport(std::uint8_t* report, std::size_t length, std::uint32_t wait_ms) = 0;
};

class HidBus {
 public:
  virtual ~HidBus() = default;
  // Paths of the present HID devices in the system's order; std::nullopt when the list cannot
  // be made.
  virtual std::optional<std::vector<std::string>> DevicePaths() = 0;
  // Opens a device for reading and writing; nullptr when it cannot be opened.
  virtual std::unique_ptr<HidDevice> Open(const std::string& path) = 0;
};

// Installs the backend (not owned). nullptr restores the empty one; returns the previous one.
HidBus* SetHidBus(HidBus* bus);
HidBus& CurrentHidBus();

}  // namespace platform
