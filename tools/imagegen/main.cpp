// Writes the synthetic firmware and data images of the demo tool folder. Every byte is invented
// here; only the header layouts follow what the station reads. The output is deterministic: the
// same arguments always give the same files.
//
//   qx_imagegen <out dir> [--derive SETTINGS_DIR] [--sys NAME]... [--nand BINTYPE:MEMCODE:CLOCK]...
//
// --derive reads the demo settings and flash list in SETTINGS_DIR and adds the system image and
// NAND kind of the flash they choose, named as the station's derivation names them; --sys names
// one more system image under SYS/ (eight letters, without ".bin"); --nand adds one more NAND
// memory page, microcode entry and retry files for a BIN type, memory code and clock in MHz.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "demo_names.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Code-image header positions.
constexpr std::size_t kTagOffset = 0x000;
constexpr std::size_t kPartCountOffset = 0x012;
constexpr std::size_t kCodeTableOffset = 0x074;
constexpr std::size_t kHeaderTableOffset = 0x170;
constexpr std::size_t kSlotInfoOffset = 0x270;
constexpr std::size_t kCertOffset = 0x400;
constexpr std::size_t kCertLength = 3072;
constexpr std::size_t kVersionOffset = 0x11C0;
constexpr std::size_t kParaMapOffset = 0x2000;
constexpr std::size_t kFirstPartOffset = 0x1000;  // part 0 begins right after the certificate
constexpr std::size_t kSignatureOffset = 448;       // firmware signature inside a part's first page
constexpr std::size_t kChipTagOffset = 46;          // inside the identity that starts there
constexpr std::size_t kPageBytes = 16384;

const char kTag[] = "KVS77_FWTAG_V001";
const char kChipTag[] = "KVR7500";  // first six characters are the controller tag the parser accepts

// Small deterministic generator (xorshift) seeded from a text.
struct Noise {
  std::uint32_t state;
  explicit Noise(const std::string& seed) : state(2166136261u) {
    for (unsigned char c : seed) state = (state ^ c) * 16777619u;
    if (state == 0) state = 1;
  }
  std::uint8_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<std::uint8_t>(state >> 24);
  }
  void Fill(Bytes& bytes, std::size_t offset, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) bytes[offset + i] = Next();
  }
};

void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutText(Bytes& b, std::size_t at, const std::string& text) {
  std::memcpy(b.data() + at, text.data(), text.size());
}

struct Part {
  std::uint32_t length;
  std::uint32_t load_address;
  std::uint16_t enable;
  bool carries_signature;  // the part's first page holds the firmware identity at byte 448
};

// The 64-byte firmware identity: signature and version fields, padded, then the chip tag at 46.
std::string Identity(const std::string& signature, const std::string& version_fields) {
  std::string text = signature + "_" + version_fields;
  text.resize(kChipTagOffset, '_');
  return text + kChipTag;
}

// Builds a code image: header, certificate, version text and the parts one after another from
// 0x1000 (so part 0's identity at byte 448 is also the image's version text at 0x11C0).
Bytes CodeImage(const std::string& seed, const std::string& identity, const std::vector<Part>& parts,
                const Bytes* para_map) {
  std::size_t end = kFirstPartOffset;
  std::vector<std::size_t> offsets;
  for (const auto& part : parts) {
    offsets.push_back(end);
    end += (part.length + 0xFFF) & ~std::size_t{0xFFF};
  }
  Bytes image(end, 0);
  Noise noise(seed);

  PutText(image, kTagOffset, kTag);
  Put16(image, kPartCountOffset, static_cast<std::uint32_t>(parts.size()));
  image[0x20] = 0x01;  // header bytes A..H: invented, not read by the station
  image[0x21] = 0x02;
  Put16(image, 0x22, 0x0C00);
  Put16(image, 0x24, 0x0010);
  Put16(image, 0x26, 0x0001);
  Put32(image, 0x28, static_cast<std::uint32_t>(image.size()));
  image[0x2C] = 0x03;
  image[0x2D] = 0x04;
  noise.Fill(image, 0x30, 64);
  noise.Fill(image, kHeaderTableOffset, 256);
  noise.Fill(image, kSlotInfoOffset, 32);
  noise.Fill(image, kCertOffset, kCertLength);

  for (std::size_t j = 0; j < parts.size(); ++j) {
    const Part& part = parts[j];
    const std::size_t at = offsets[j];
    noise.Fill(image, at, part.length);
    if (part.carries_signature) {
      std::memset(image.data() + at + kSignatureOffset, 0, 64);
      PutText(image, at + kSignatureOffset, identity);
    }
    const std::size_t entry = kCodeTableOffset + 16 * j;
    Put32(image, entry, part.length);
    Put32(image, entry + 4, part.load_address);
    Put32(image, entry + 8, static_cast<std::uint32_t>(at));
    Put32(image, entry + 12, 0);
  }
  // The version text is the identity of part 0; make sure it is terminated inside its 64 bytes.
  if (!parts.empty() && !parts[0].carries_signature) {
    std::memset(image.data() + kVersionOffset, 0, 64);
    PutText(image, kVersionOffset, identity);
  }
  if (para_map) std::memcpy(image.data() + kParaMapOffset, para_map->data(), para_map->size());
  // Enable word and checksum (16-bit sum of the bytes before them) close each part, over the
  // part as it stands in the file (the sorting image's map lies inside its first part).
  for (std::size_t j = 0; j < parts.size(); ++j) {
    const std::size_t at = offsets[j];
    const std::uint32_t length = parts[j].length;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 4 < length; ++i) sum += image[at + i];
    Put16(image, at + length - 4, parts[j].enable);
    Put16(image, at + length - 2, sum & 0xFFFF);
  }
  return image;
}

// The sorting image's parameter map: ten (offset, length) pairs inside its three-page parameter
// part, clear of the identity (448-511) and of the map itself (which lies at 4096 of that part).
Bytes SortParaMap() {
  const std::uint32_t pairs[10][2] = {
      {0x1400, 5312},   // 0 LDPC decoder table
      {0x2900, 2940},   // 1 LDPC encoder table
      {0x0C00, 1024},   // 2 command segment C
      {0x3500, 1024},   // 3 command segment D
      {0x0900, 256},    // 4 command segment A
      {0x0A00, 512},    // 5 command segment B
      {0, 0},           // 6 not used
      {0x04E0, 917},    // 7 flash description
      {0x3A00, 3184},   // 8 retry, RDT and MPT blocks
      {0x8000, 16384},  // 9 timing page
  };
  Bytes map(80, 0);
  for (int i = 0; i < 10; ++i) {
    Put32(map, 8 * i, pairs[i][0]);
    Put32(map, 8 * i + 4, pairs[i][1]);
  }
  return map;
}

Bytes Opaque(const std::string& seed, std::size_t size) {
  Bytes bytes(size);
  Noise noise(seed);
  noise.Fill(bytes, 0, size);
  return bytes;
}

bool Write(const fs::path& path, const Bytes& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::cerr << "qx_imagegen: cannot write " << path << "\n";
    return false;
  }
  return true;
}

std::string Format(const char* format, const std::string& a, int b, int c) {
  char text[128];
  std::snprintf(text, sizeof text, format, a.c_str(), b, c);
  return text;
}

int DataRate(int clock) {
  switch (clock) {
    case 33: return 66;
    case 100: return 200;
    case 200: return 400;
    case 266: return 533;
    case 333: return 667;
    case 400: return 800;
    case 533: return 1066;
    case 600: return 1200;
    case 800: return 1600;
    default: return 0;
  }
}

struct NandKind {
  std::string bin_type;
  int mem_code = 0;
  int clock = 0;
};

bool ParseNand(const std::string& text, NandKind& kind) {
  const auto first = text.find(':');
  const auto second = text.find(':', first == std::string::npos ? first : first + 1);
  if (first != 4 || second == std::string::npos) return false;
  kind.bin_type = text.substr(0, 4);
  try {
    kind.mem_code = std::stoi(text.substr(first + 1, second - first - 1));
    kind.clock = std::stoi(text.substr(second + 1));
  } catch (...) {
    return false;
  }
  return kind.mem_code >= 0 && kind.mem_code <= 255 && kind.clock > 0;
}

// A retry file: 7-byte records of signed offsets; the record naming the memory code sits third.
Bytes RetryFile(const NandKind& kind, int retry_type) {
  Bytes bytes(7 * 8, 0);
  Noise noise(kind.bin_type + "retry" + std::to_string(retry_type));
  noise.Fill(bytes, 0, bytes.size());
  char name[16];
  std::snprintf(name, sizeof name, "%s%03d", kind.bin_type.c_str(), kind.mem_code);
  std::memcpy(bytes.data() + 14, name, 7);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: qx_imagegen <out dir> [--derive DIR] [--sys NAME]... [--nand BINTYPE:MEMCODE:CLOCK]...\n";
    return 2;
  }
  const fs::path out = argv[1];
  std::vector<std::string> sys_names;
  std::vector<NandKind> nand_kinds;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "qx_imagegen: " << arg << " needs a value\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--derive") {
      DemoSelection selection;
      if (!DeriveDemoSelection(value, selection)) {
        std::cerr << "qx_imagegen: warning: no system image for the demo flash\n";
        continue;
      }
      std::cout << "qx_imagegen: demo flash " << selection.bin_type << " -> SYS/" << selection.sys_name << ".bin\n";
      sys_names.push_back(selection.sys_name);
      nand_kinds.push_back({selection.bin_type, selection.mem_code, selection.clock});
    } else if (arg == "--sys" && value.size() == 8) {
      sys_names.push_back(value);
    } else if (arg == "--nand") {
      NandKind kind;
      if (!ParseNand(value, kind)) {
        std::cerr << "qx_imagegen: bad --nand value " << value << "\n";
        return 2;
      }
      nand_kinds.push_back(kind);
    } else {
      std::cerr << "qx_imagegen: bad argument " << arg << " " << value << "\n";
      return 2;
    }
  }

  bool ok = true;

  // Diagnostic firmware: part 0 carries the signature and is large enough for the parameter
  // patches; both parts fit one load slot.
  ok &= Write(out / "GDP.bin", CodeImage("GDP", Identity("QXGDP", "A01002003000040506"),
                                         {{0x8000, 0x00000000, 0x00A1, true}, {0x2000, 0x00040000, 0x00A3, false}},
                                         nullptr));

  // System firmware: five parts; part 0 (parameter page) and part 3 carry the signature.
  const std::vector<Part> sys_parts = {{0x8000, 0x00000000, 0x00A1, true},
                                       {0x6000, 0x00100000, 0x00A1, false},
                                       {0x5000, 0x00200000, 0x00A1, false},
                                       {0x4000, 0x02000000, 0x00A1, true},
                                       {0x3000, 0x00300000, 0x00A3, false}};
  std::sort(sys_names.begin(), sys_names.end());
  sys_names.erase(std::unique(sys_names.begin(), sys_names.end()), sys_names.end());
  for (const auto& name : sys_names) {
    ok &= Write(out / "SYS" / (name + ".bin"),
                CodeImage("SYS" + name, Identity("QXSSD", "B01003004000050607"), sys_parts, nullptr));
  }

  // Sorting firmware: part 0 holds the three-page parameter part.
  const Bytes map = SortParaMap();
  ok &= Write(out / "SORT" / "SORT.bin",
              CodeImage("SORT", Identity("QXRDT", "C01001002000030101"),
                        {{0xC000, 0x00000000, 0x00A1, true}, {0x6000, 0x00100000, 0x00A3, false}}, &map));
  ok &= Write(out / "SORT" / "sort_spi.bin", Opaque("SPI", 0x700));

  // Opaque data pages.
  for (int rate = 0; rate <= 3; ++rate) {
    for (int page = 2; page <= 4; ++page) {
      const std::string name = "ldpc_rate" + std::to_string(rate) + "_page" + std::to_string(page) + ".bin";
      Bytes bytes = Opaque(name, 4096);
      // The first and third table pages carry the stamps the table check looks for.
      const char* stamp = page == 2 ? "LDBK LDPC TABLE1" : page == 4 ? "LDBK LDPC TABLE2" : nullptr;
      if (stamp != nullptr) std::copy_n(stamp, 16, bytes.begin());
      ok &= Write(out / "DAT" / name, bytes);
    }
  }
  for (int page = 5; page <= 7; ++page) {
    const std::string name = "ldpc_matrix0_page" + std::to_string(page) + ".bin";
    ok &= Write(out / "DAT" / name, Opaque(name, 4096));
  }
  ok &= Write(out / "DAT" / "opal.bin", Opaque("opal", 40000));
  ok &= Write(out / "DAT" / "NvmExpressDxe.rom", Opaque("uefi", 50000));
  ok &= Write(out / "ZUZ_ID_CODE.hex", Opaque("idcode", 32));

  // Per NAND kind: memory page, microcode entry (one 16 KB entry each) and retry files.
  Bytes ucode;
  std::vector<std::string> done;
  for (const auto& kind : nand_kinds) {
    const std::string key = Format("%s_%03d_%03d", kind.bin_type, kind.mem_code, kind.clock);
    if (std::find(done.begin(), done.end(), key) != done.end()) continue;
    done.push_back(key);
    const fs::path folder = out / "DAT" / kind.bin_type / Format("%s%03d_%03d", "", kind.mem_code, kind.clock);
    ok &= Write(folder / ("nandmem_" + kind.bin_type + "_page.bin"),
                Opaque("nandmem" + kind.bin_type, kPageBytes));
    const fs::path retry_folder = out / "DAT" / kind.bin_type / Format("%s%03d_%d", "", kind.mem_code, kind.clock);
    for (int retry_type = 0; retry_type <= 2; ++retry_type) {
      const std::string base = Format("%s_%03d_mem_%d", kind.bin_type, kind.mem_code, retry_type);
      ok &= Write(retry_folder / (base + ".bin"), RetryFile(kind, retry_type));
      if (kind.bin_type == "BIC3") {
        ok &= Write(retry_folder / (base + "_eTLC.bin"), RetryFile(kind, retry_type + 10));
        ok &= Write(retry_folder / (base + "_iTLC.bin"), RetryFile(kind, retry_type + 20));
      }
    }
    Bytes entry = Opaque("ucode" + kind.bin_type + std::to_string(kind.mem_code), kPageBytes);
    const std::string entry_name = Format("%s_%03d_%03d", kind.bin_type, kind.mem_code, DataRate(kind.clock));
    std::memset(entry.data(), 0, 16);
    std::memcpy(entry.data(), entry_name.data(), std::min<std::size_t>(entry_name.size(), 16));
    ucode.insert(ucode.end(), entry.begin(), entry.end());
  }
  if (ucode.empty()) ucode = Opaque("ucode", kPageBytes);
  ok &= Write(out / "DAT" / "ucode.bin", ucode);

  return ok ? 0 : 1;
}
