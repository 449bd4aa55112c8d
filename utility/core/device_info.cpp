/*
 * Turns a raw block laid out like the NVMe Identify Controller data into labelled text lines,
 * which MemoText joins into one string. Multi-byte numbers are read as little-endian.
 */
#include "utility/core/device_info.h"

#include <cstdint>
#include <cstdio>

#include "utility/core/drive_list.h"

namespace ellisk {
namespace {

std::uint64_t Le(const BYTE* data, int at, int bytes) {
  std::uint64_t value = 0;
  // Starts at the highest address, as the low byte is stored first: bytes 34 12 give 0x1234. Up to
  // 8 bytes fit.
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | data[at + i];
  return value;
}

std::string Hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// Looks at the low four bits only, so callers shift the high digit down first.
char NibbleToHexChar(BYTE value) { return "0123456789ABCDEF"[value & 0x0F]; }

// The block must hold at least 288 bytes, the end of the capacity field; no length is passed to
// check.
std::vector<std::string> DeviceInfoLines(const BYTE* d) {
  std::string oui;
  // Stored low byte first, hence the reversed order: 11 22 33 prints as 332211.
  for (int at : {75, 74, 73}) {
    oui += NibbleToHexChar(static_cast<BYTE>(d[at] >> 4));
    oui += NibbleToHexChar(d[at]);
  }
  std::string eui;
  for (int at = 120; at < 128; ++at) {
    eui += NibbleToHexChar(static_cast<BYTE>(d[at] >> 4));
    eui += NibbleToHexChar(d[at]);
  }
  char capacity[64];
  // GB here means 1024 cubed, so 536,870,912,000 bytes print as 500.00 GB.
  std::snprintf(capacity, sizeof capacity, "%.2f GB", static_cast<double>(Le(d, 280, 8)) / 1024 / 1024 / 1024);
  // The limits in bytes 258 and 259 are stored less one: a 3 is shown as 0x4 and 4.
  return {
      "PCI Vendor ID : " + Hex(Le(d, 0, 2)),
      "PCI Subsystem Vendor ID : " + Hex(Le(d, 2, 2)),
      "Model Name : " + IdentifyText(d + 24, 40),
      "Serial Number : " + IdentifyText(d + 4, 20),
      "FW Revision : " + IdentifyText(d + 64, 8),
      "Recommended Arbitration Burst : " + Hex(d[72]),
      "IEEE OUI Identifier : " + oui,
      "Controller Multi-Path I/O and Namespace Sharing Capabilities : " + Hex(d[76]),
      "Maximum Data Transfer Size: " + Hex(d[77]),
      "Controller ID: " + Hex(Le(d, 78, 2)),
      "Version : " + Hex(Le(d, 80, 4)),
      "RTD3 Resume Latency: " + Hex(Le(d, 84, 4)),
      "RTD3 Entry Latency: " + Hex(Le(d, 88, 4)),
      "Optional Asynchronous Event Supported : " + Hex(Le(d, 92, 4)),
      "EUI64 : " + eui,
      "Controller Attributes : " + Hex(d[96]),
      "Abort Command Limit: " + Hex(d[258] + 1u),
      "Asynchronous Event Request Limit: " + std::to_string(d[259] + 1),
      "Error Log Page Entries: " + Hex(d[262]),
      "Maximum Time for FW Activation: " + Hex(Le(d, 270, 2)),
      std::string("Total NVM Capacity: ") + capacity,
      (d[93] & 1) ? "Support Namespace Attribute Notice and change log page\n"
                  : "Not support Namespace Attribute Notice and change log page\n",
      (d[260] & 1) ? "FW slot(slot1) is read only\n" : "FW slot(slot1) is read/write\n",
      (d[256] & 1) ? "Support Security Send and Security Receive commands\n"
                   : "Not support Security Send and Security Receive commands\n",
  };
}

std::string MemoText(const std::vector<std::string>& lines) {
  std::string text;
  // The last line gets a line break too; no lines give an empty text.
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

}  // namespace ellisk
