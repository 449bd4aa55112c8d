// The built-in version-page templates of the loader blocks: one 4,096-byte page (2,048
// little-endian 16-bit entries) per table type 0-12 of the flash list.
#pragma once

#include <cstdint>

inline constexpr int kTableTemplatePageSize = 4096;
inline constexpr int kTableTemplateCount = 13;

// Copies the template of table_type into destination (4,096 bytes); types above 12 copy nothing.
void LoadDefaultTablePage(std::uint8_t* destination, std::uint8_t table_type);
