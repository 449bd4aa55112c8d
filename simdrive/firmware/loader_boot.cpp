/*
 * Decides what a simulated drive can start from flash or SPI by reading page 0 of each die's first
 * four blocks, the info page, and following its tables. The page-number table there turns an index
 * into a page of the block, and the code map names the parts by such indexes. The boot search
 * tells the program by its signature, has the image checked, then builds the boot image from the
 * parameter page. The info search stops at the stamp and skips those checks, while the SPI path
 * goes by a start pointer and a signature. The remaining functions extract an identity from a
 * parameter page and translate loader-block maps.
 */
#include "simdrive/firmware/loader_boot.h"

#include <algorithm>
#include <cstring>

namespace simdrive {
namespace {

// Fifteen characters and the terminating zero fill the 16 bytes, and the comparison covers all of
// them, so the zero on the page has to match too.
constexpr char kInfoStamp[16] = "LDBK BLOCKS V00";
constexpr std::size_t kCodeNumAt = 0x40;
// Sixteen entries of 16 bytes take 0x220 to 0x31F, which ends exactly where the page-number table
// begins.
constexpr std::size_t kCodeMapAt = 0x220;
constexpr std::size_t kPageNoTableAt = 0x320;
constexpr std::size_t kSignatureAt = 448;
constexpr std::size_t kSerialAt = 104;
constexpr std::size_t kSerialBytes = 20;
constexpr std::size_t kModelAt = 124;
constexpr std::size_t kModelBytes = 40;
constexpr std::size_t kEui64At = 228;
constexpr std::size_t kSpiStartAt = 0x34;
constexpr char kConfigStamp[16] = "LDBK CONFIG V00";
// Spelled out character by character because the text uses all 16 bytes; as a string literal its
// terminating zero would not fit the array.
constexpr char kSlotStamp[16] = {'L', 'D', 'B', 'K', ' ', 'F', 'W', 'S', 'L', 'O', 'T', ' ', 'M', 'A', 'R', 'K'};
constexpr std::size_t kConfigAt = 0x200;
constexpr std::size_t kLdpcModeAt = 0x54;
constexpr std::size_t kLdpcDecodeLengthAt = 0x64;
constexpr std::size_t kLdpcEncodeLengthAt = 0x6C;
constexpr std::size_t kEndPageAt = 0x90;
constexpr std::size_t kSlotCountAt = 0x92;
constexpr std::size_t kCodeEntryBytes = 16;
constexpr std::size_t kPlaceBytes = 12;  // first and last page, length and load address
constexpr std::uint16_t kParameterPart = 1;  // enable word of the parameter parts
constexpr int kCodeEntries = 16;
constexpr int kMaxSlots = 7;
// Indexed by the mode byte of the info page. For mode 2, for example, the page must record 5276
// and 2928, and mode 0 goes with zero lengths.
constexpr std::uint32_t kLdpcDecodeLength[4] = {0, 5312, 5276, 5240};
constexpr std::uint32_t kLdpcEncodeLength[4] = {0, 2940, 2928, 2916};
constexpr std::uint16_t kNoChecksum = 0xFFFF;
constexpr std::uint8_t kFillerByte = 0xAA;
// Page indexes of the production layout the loader looks at besides the code.
constexpr std::uint16_t kCertIndex = 1;
[[maybe_unused]] constexpr std::uint16_t kLdpcFirstIndex = 2;
constexpr std::uint16_t kLdpcLastIndex = 7;
constexpr std::uint16_t kSlotIndex = 8;
[[maybe_unused]] constexpr std::uint16_t kOpalFirstIndex = 52;
constexpr std::uint16_t kTmcIndex = 91;

std::uint16_t Le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t Le32At(const std::vector<std::uint8_t>& b, std::size_t at) { return Le32(b.data() + at); }

// A code entry as the info page's code map and the slot page give it.
struct CodeEntry {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  std::uint32_t length = 0;
  std::uint16_t enable = 0;
  std::uint16_t checksum = 0;
};

// Bytes 8 to 11 of the entry, the load address, are skipped because the checks have no use for
// them.
CodeEntry EntryAt(const std::vector<std::uint8_t>& b, std::size_t at) {
  return {Le16(b, at), Le16(b, at + 2), Le32At(b, at + 4), Le16(b, at + 12), Le16(b, at + 14)};
}

// What the loader checks of the image in one loader block before it starts it: every page the
// info page names is there, and every code part holds the length its entry records and ends in
// the entry's enable word and checksum (the 16-bit sum of the bytes before them); the slot page
// repeats the code map and names the other slots' parts, which check the same way; the filler
// after the code is whole. The sorting layout has no slot page; its pattern and filler pages are
// the sorting firmware's data, not part of the image.
class ImageCheck {
 public:
  // Keeps references to the NAND and the info page, so both must outlive the check. The info page
  // must reach past the page-number table, which BootFrom ensures before it builds one.
  ImageCheck(const Nand& nand, const NandBlock& block, const std::vector<std::uint8_t>& info)
      : nand_(nand), block_(block), info_(info), page_(nand.Geometry().page_size) {}

  // Runs Layout first because it sets code_num_ and proves the code map, both of which the slot
  // comparison relies on. Pages at indexes 1 to 91 need only be programmed here; their contents
  // matter only where a later step reads them.
  bool Production() {
    if (!Layout()) return false;
    for (std::uint16_t index = kCertIndex; index <= kTmcIndex; ++index) {
      if (!Present(PageNo(index))) return false;
    }
    if (!Read(PageNo(kSlotIndex)) || std::memcmp(page_.data(), kSlotStamp, sizeof kSlotStamp) != 0) return false;
    // A copy is needed because Part reads its pages into page_ and would overwrite the slot page
    // while its entries are still being walked.
    const std::vector<std::uint8_t> slot_page = page_;
    const int slots = info_[kSlotCountAt];
    if (slots < 1 || slots > kMaxSlots) return false;
    std::uint16_t last_code = 0;
    for (int slot = 0; slot < slots; ++slot) {
      for (int part = 0; part < kCodeEntries; ++part) {
        // Each slot has 256 bytes of entries starting at 0x30: slot 2, part 3 lies at 48 + 512 +
        // 48 = 608.
        const std::size_t at = 0x30 + static_cast<std::size_t>(slot) * 256 + static_cast<std::size_t>(part) * 16;
        if (at + kCodeEntryBytes > slot_page.size()) return false;
        const bool unused = std::all_of(slot_page.begin() + static_cast<std::ptrdiff_t>(at),
                                        slot_page.begin() + static_cast<std::ptrdiff_t>(at + kCodeEntryBytes),
                                        [](std::uint8_t b) { return b == 0xFF; });
        // Slot 0 is compared before the test for an unused entry, so a list that stops short of
        // the code map fails instead of merely ending. Only the first 12 bytes must agree; the
        // enable and checksum words may differ.
        if (slot == 0 && part < code_num_ &&
            std::memcmp(slot_page.data() + at, info_.data() + kCodeMapAt + kCodeEntryBytes * part, kPlaceBytes) != 0) {
          return false;
        }
        // The first entry of all 0xFF ends this slot's list, and the walk goes on with the next
        // slot.
        if (unused) break;
        const CodeEntry entry = EntryAt(slot_page, at);
        if (!Part(entry)) return false;
        last_code = std::max(last_code, entry.last);
      }
    }
    // Filler pages after the last code page up to the recorded end page, at their indexes.
    const std::uint16_t end = Le16(info_, kEndPageAt);
    // An end page equal to the last code page is accepted and means there is no filler to check.
    if (end < last_code || end >= nand_.Geometry().pages) return false;
    // Filler is read by its index directly as the page number, without the page-number table. With
    // last code page 200 and end page 210, pages 201 to 210 must hold nothing but the filler byte.
    for (std::uint32_t index = last_code + 1u; index <= end; ++index) {
      if (!Read(static_cast<std::uint16_t>(index)) ||
          !std::all_of(page_.begin(), page_.end(), [](std::uint8_t b) { return b == kFillerByte; })) {
        return false;
      }
    }
    return true;
  }

  bool Sorting() {
    if (!Layout()) return false;
    for (std::uint16_t index = kCertIndex; index <= kLdpcLastIndex; ++index) {
      if (!Present(PageNo(index))) return false;
    }
    return true;
  }

 private:
  // The modulo keeps the lookup inside the 384-entry table, so an index of 384 wraps to entry 0.
  std::uint16_t PageNo(std::uint16_t index) const { return Le16(info_, kPageNoTableAt + 2u * (index % 384)); }
  // The range test comes first so that a page number from a damaged table is never passed on to
  // the NAND.
  bool Present(std::uint16_t page) const { return page < nand_.Geometry().pages && nand_.IsProgrammed(block_, page); }
  // Leaves the data in page_, where it lasts only until the next call.
  bool Read(std::uint16_t page) {
    return Present(page) && nand_.Read(block_, page, page_) == NandResult::Ok;
  }

  // The info page's own fields and its code map.
  bool Layout() {
    if (std::memcmp(info_.data() + kConfigAt, kConfigStamp, sizeof kConfigStamp) != 0) return false;
    const std::uint8_t ldpc = info_[kLdpcModeAt];
    if (ldpc > 3 || Le32At(info_, kLdpcDecodeLengthAt) != kLdpcDecodeLength[ldpc] ||
        Le32At(info_, kLdpcEncodeLengthAt) != kLdpcEncodeLength[ldpc]) {
      return false;
    }
    // Stored before the range test; the loop below and the later slot comparison both count with
    // it.
    code_num_ = info_[kCodeNumAt];
    if (code_num_ < 1 || code_num_ > kCodeEntries) return false;
    for (int e = 0; e < code_num_; ++e) {
      if (!Part(EntryAt(info_, kCodeMapAt + kCodeEntryBytes * static_cast<std::size_t>(e)))) return false;
    }
    return true;
  }

  // One part: its pages; for a code part also its recorded length and its closing words, the
  // checksum the 16-bit sum of the bytes before them, both as the entry gives them where it
  // gives them (the slot page does, the code map does not).
  bool Part(const CodeEntry& entry) {
    const std::uint32_t page_size = nand_.Geometry().page_size;
    // The last four bytes of a code part are its closing words, so a shorter length would make the
    // tail offset below wrap around.
    if (entry.first > entry.last || entry.length < 4) return false;
    const std::uint32_t pages = entry.last - entry.first + 1u;
    const bool code = entry.enable != kParameterPart;
    // The length rounded up to whole pages must equal the page span: with 16384-byte pages, 40000
    // bytes need exactly 3. This also guarantees that the closing words lie within the bytes
    // collected below.
    if (code && pages != (entry.length + page_size - 1) / page_size) return false;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::size_t{pages} * page_size);
    for (std::uint32_t k = 0; k < pages; ++k) {
      if (!Read(PageNo(static_cast<std::uint16_t>(entry.first + k)))) return false;
      bytes.insert(bytes.end(), page_.begin(), page_.end());
    }
    // A parameter part passes once its pages can be read; its length is not matched to them and no
    // sum is taken.
    if (!code) return true;
    // For a length of 40000 the sum covers bytes 0 to 39995, the enable word is at 39996 and the
    // checksum at 39998.
    const std::size_t tail = entry.length - 4;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < tail; ++i) sum += bytes[i];
    const std::uint16_t enable = static_cast<std::uint16_t>(bytes[tail] | bytes[tail + 1] << 8);
    const std::uint16_t checksum = static_cast<std::uint16_t>(bytes[tail + 2] | bytes[tail + 3] << 8);
    if ((sum & 0xFFFF) != checksum) return false;
    // An entry checksum of 0xFFFF also skips the enable comparison, but the part must still have
    // matched its own closing sum above.
    return entry.checksum == kNoChecksum || (enable == entry.enable && checksum == entry.checksum);
  }

  const Nand& nand_;
  NandBlock block_;
  const std::vector<std::uint8_t>& info_;
  std::vector<std::uint8_t> page_;
  int code_num_ = 0;
};

// Only the five-character prefix counts. Anything unrecognised yields Loader, which callers take
// as no startable firmware.
Program SignatureAt(const std::uint8_t* bytes) {
  if (std::memcmp(bytes, "QXSSD", 5) == 0) return Program::System;
  if (std::memcmp(bytes, "QXRDT", 5) == 0) return Program::Sorting;
  return Program::Loader;
}

// A blank-padded text field of the parameter page, without its padding.
std::string PageText(const std::uint8_t* parameter_page, std::size_t at, std::size_t bytes) {
  // The length is given explicitly because the field need not end in a zero. Trimming takes blanks
  // and zeros from the end only, so a field of pure padding becomes an empty string.
  std::string text(reinterpret_cast<const char*>(parameter_page) + at, bytes);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

std::string SerialOf(const std::uint8_t* parameter_page) { return PageText(parameter_page, kSerialAt, kSerialBytes); }

// An empty result has two meanings: with rejected untouched the block offers no image to start,
// and with rejected set it carries a known firmware signature but its image failed a check. The
// flag is only ever set here, so it accumulates over the blocks a caller tries.
std::optional<BootImage> BootFrom(const Nand& nand, const NandBlock& block, bool& rejected) {
  const std::uint32_t page_size = nand.Geometry().page_size;
  if (page_size < kPageNoTableAt + 2 * 384 || nand.IsBad(block) || !nand.IsProgrammed(block, 0)) return std::nullopt;
  std::vector<std::uint8_t> info(page_size);
  nand.Read(block, 0, info);
  if (std::memcmp(info.data(), kInfoStamp, sizeof kInfoStamp) != 0) return std::nullopt;
  auto page_no = [&](std::uint16_t index) { return Le16(info, kPageNoTableAt + 2u * (index % 384)); };
  std::vector<std::uint8_t> page(page_size);
  nand.Read(block, page_no(kFirstCodePageIndex), page);
  const Program program = SignatureAt(page.data() + kSignatureAt);
  if (program == Program::Loader) return std::nullopt;
  ImageCheck check(nand, block, info);
  if (!(program == Program::System ? check.Production() : check.Sorting())) {
    rejected = true;
    return std::nullopt;
  }
  // The parameter page: code-map entry bCodeNum - 2 for the system firmware, bCodeNum - 1 (the
  // sorting parameter part) for the sorting firmware.
  const int code_num = info[kCodeNumAt];
  // With five code entries the system firmware's parameter page comes from entry 3, at 0x220 + 48,
  // and the sorting firmware's from entry 4.
  const int entry = code_num - (program == Program::System ? 2 : 1);
  if (entry < 0 || entry >= 16) return std::nullopt;
  const std::uint16_t first = Le16(info, kCodeMapAt + 16u * entry);
  nand.Read(block, page_no(first), page);
  // The parameter page must carry the same signature as the first code page, as its contents
  // become the start of the program's RAM.
  if (SignatureAt(page.data() + kSignatureAt) != program) {
    rejected = true;
    return std::nullopt;
  }
  BootImage image;
  image.program = program;
  image.ram.assign(page.begin(), page.begin() + kBootRamBytes);
  image.block = block;
  for (std::uint16_t index = 0; index < 384; ++index) image.page_numbers.push_back(page_no(index));
  if (program == Program::System) {
    image.serial = SerialOf(page.data());
    image.model = PageText(page.data(), kModelAt, kModelBytes);
  }
  return image;
}

}  // namespace

// The first block that passes wins, in die order and then block order. The optional flag reports a
// rejection in an earlier block even when a later one boots.
std::optional<BootImage> FindLoaderBlockBoot(const Nand& nand, bool* image_rejected) {
  bool rejected = false;
  if (image_rejected != nullptr) *image_rejected = false;
  for (NandBlock die : nand.Dies()) {
    for (std::uint16_t block = 0; block < 4; ++block) {
      die.block = block;
      if (auto image = BootFrom(nand, die, rejected)) return image;
      if (image_rejected != nullptr) *image_rejected = rejected;
    }
  }
  return std::nullopt;
}

// Takes the page contents from the caller but the info page from flash, so it finds an identity
// only if page 0 of the block is already programmed. The page number must be the one the code map
// and page-number table give for the system parameter part; other pages yield nothing.
std::optional<DriveIdentity> ParameterPageIdentity(const Nand& nand, const NandBlock& block, std::uint16_t page_number,
                                                   std::span<const std::uint8_t> page) {
  const std::uint32_t page_size = nand.Geometry().page_size;
  if (page.size() < kEui64At + 8 || page_size < kPageNoTableAt + 2 * 384) return std::nullopt;
  if (SignatureAt(page.data() + kSignatureAt) != Program::System || !nand.IsProgrammed(block, 0)) return std::nullopt;
  std::vector<std::uint8_t> info(page_size);
  nand.Read(block, 0, info);
  if (std::memcmp(info.data(), kInfoStamp, sizeof kInfoStamp) != 0) return std::nullopt;
  const int entry = info[kCodeNumAt] - 2;
  if (entry < 0 || entry >= kCodeEntries) return std::nullopt;
  const std::uint16_t first = Le16(info, kCodeMapAt + 16u * entry);
  if (Le16(info, kPageNoTableAt + 2u * (first % 384)) != page_number) return std::nullopt;
  DriveIdentity identity;
  identity.serial = SerialOf(page.data());
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Each byte gives two upper-case digits, high half first and in page order, so 0x3A becomes "3A"
  // and eight bytes make 16 digits.
  for (std::size_t i = 0; i < 8; ++i) {
    identity.eui64 += kHex[page[kEui64At + i] >> 4];
    identity.eui64 += kHex[page[kEui64At + i] & 0x0F];
  }
  return identity;
}

// Fills in only the block and its page numbers. As the image is not checked, a block that
// FindLoaderBlockBoot rejects can still be found here.
std::optional<BootImage> FindLoaderBlockInfo(const Nand& nand) {
  const std::uint32_t page_size = nand.Geometry().page_size;
  if (page_size < kPageNoTableAt + 2 * 384) return std::nullopt;
  std::vector<std::uint8_t> info(page_size);
  for (NandBlock die : nand.Dies()) {
    for (std::uint16_t block = 0; block < 4; ++block) {
      die.block = block;
      if (nand.IsBad(die) || !nand.IsProgrammed(die, 0)) continue;
      nand.Read(die, 0, info);
      if (std::memcmp(info.data(), kInfoStamp, sizeof kInfoStamp) != 0) continue;
      BootImage found;
      found.block = die;
      for (std::uint16_t index = 0; index < 384; ++index) found.page_numbers.push_back(Le16(info, kPageNoTableAt + 2u * index));
      return found;
    }
  }
  return std::nullopt;
}

// The word at 0x34 is the image's start address, and zero means there is none. Only sorting
// firmware is accepted, on its signature alone, and the result names no loader block or page
// numbers.
std::optional<BootImage> FindSpiBoot(const ControllerRam& spi) {
  std::uint8_t header[4] = {};
  spi.Read(kSpiStartAt, header);
  const std::uint32_t start = Le32(header);
  if (start == 0) return std::nullopt;
  BootImage image;
  image.ram.resize(kBootRamBytes);
  spi.Read(start, image.ram);
  if (SignatureAt(image.ram.data() + kSignatureAt) != Program::Sorting) return std::nullopt;
  image.program = Program::Sorting;
  return image;
}

// Copies are numbered by the set bits among the low four, lowest first. For map 1010 in binary,
// copy 0 is block 1, copy 1 is block 3, and copy 2 gives -1.
int LoaderBlockOfCopy(std::uint8_t map_bits, int copy) {
  int seen = 0;
  for (int bit = 0; bit < 4; ++bit) {
    if (!(map_bits & (1u << bit))) continue;
    if (seen == copy) return bit;
    ++seen;
  }
  return -1;
}

// The inverse for the first two copies only: with map 0111 in binary, block 1 is copy 1, but block
// 2 gives -1 although its bit is set.
int CopyOfLoaderBlock(std::uint8_t map_bits, std::uint16_t block) {
  for (int copy = 0; copy < 2; ++copy) {
    if (LoaderBlockOfCopy(map_bits, copy) == block) return copy;
  }
  return -1;
}

}  // namespace simdrive
