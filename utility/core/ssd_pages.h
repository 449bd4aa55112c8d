// The SSD Info tab's setting and flash memos, the flash-ID lines that open the FW Info memo, and
// the Erase Count tab. The lines are built from the drive's own records and replies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qxlib/base/parameter_records.h"

namespace ellisk {

// Name of a flash vendor, cell type or LDPC mode number; "Unknown(%d)" outside the tables.
std::string FlashVendorName(int vendor);
std::string FlashTypeName(int type);
std::string LdpcModeName(int mode);

// NSZE x 512 bytes in GB ("%.2f") of an Identify Namespace reply.
std::string CapacityText(const BYTE* identify_namespace);

// The SSD Setting lines. capacity is empty when the identify failed; psid is absent when it
// could not be read.
std::vector<std::string> SSDSettingLines(const FlashSetRecord& flash, const FwSetRecord& fw,
                                         const VariableRecord& versions, const std::string& capacity,
                                         const std::optional<std::string>& psid);
// The Flash Info lines.
std::vector<std::string> FlashInfoLines(const FlashSetRecord& flash);
// "Flash_ID : 0x.. " of a flash-ID reply: its bytes up to the first zero, at most 8.
std::string FlashIdLine(const BYTE* reply);
// The PSID text of a PSID reply: its first 32 bytes up to the first zero byte.
std::string PsidText(const BYTE* reply);

// The Erase Count lines from the count reply (count_bytes of 32-bit counts; units beyond them
// count 0) and the drive's bad-block map (may be null). Empty when the geometry has no units.
std::vector<std::string> EraseCountLines(const FlashSetRecord& flash, const BYTE* counts, std::size_t count_bytes,
                                         const WORD* map);

}  // namespace ellisk
