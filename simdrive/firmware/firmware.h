// The programs a simulated controller runs (ROM loader, diagnostic, sorting and system
// firmware) behind the vendor exchange: command decoding by the running program, the pending
// data phase, the diagnostic firmware's status reply, controller RAM, the NAND, the SPI flash,
// registers and e-fuses, and the program switches.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "simdrive/firmware/controller_ram.h"
#include "simdrive/firmware/drive_tables.h"
#include "simdrive/firmware/loader_boot.h"
#include "simdrive/firmware/nand.h"
#include "simdrive/firmware/sorting_plan.h"
#include "simdrive/vendor_interface.h"

namespace simdrive {

// Failures the firmware side of a drive produces on purpose.
struct FirmwareFaults {
  enum class Phase : std::uint8_t { Command, Data };
  struct PhaseFault {
    std::uint8_t opcode = 0;
    Phase phase = Phase::Command;
    int on_use = 0;  // the n-th command phase of this opcode (1-based); 0 = every use
  };
  std::vector<PhaseFault> phase_faults;
  bool status_fails = false;  // every operation reports failure in its status reply
  bool busy_forever = false;  // the status reply stays busy (0xAA)
  bool zq_all_zero = false;   // the ZQ calibration answers 32 zero bytes
  // Delay-line windows replaced on demand: die index (channel x 16 + line) -> start, end.
  std::map<int, std::pair<std::uint16_t, std::uint16_t>> lcdl_windows;
  // Data read back for this opcode arrives with its first byte inverted.
  std::optional<std::uint8_t> corrupt_opcode;
  // A page read's status reply carries this result byte (28 an empty page, 29 uncorrectable).
  std::optional<std::uint8_t> read_result;
};

class Firmware : public VendorFirmware {
 public:
  static constexpr int kBusyForever = -1;
  static constexpr std::uint8_t kStatusBusy = 0xAA;
  static constexpr std::uint8_t kStatusDone = 0x00;
  static constexpr std::uint8_t kStatusPageHeldData = 0x01;  // after a page read of a written page
  static constexpr std::uint8_t kResultPass = 1;
  static constexpr std::uint8_t kResultFail = 2;
  static constexpr std::size_t kSignatureOffset = 448;
  // Largest data phase of any command, in sectors.
  static constexpr int kMaxSectors = 256;
  // Where the station hands the diagnostic firmware the inherited bad-block list (u32 scan
  // records up to a zero record) for a defect scan in mode 4 or 0x20.
  static constexpr std::uint32_t kInheritListAddress = 0xBBBBBBBB;
  static constexpr std::uint32_t kInheritListBytes = 16384;
  // Defect-scan modes: search by erasing every block, read the factory marks, and the factory
  // marks with the list inherited from the drive's tables or from its sorting results.
  static constexpr std::uint8_t kScanFactoryMarks = 0x00;
  static constexpr std::uint8_t kScanEraseSearch = 0x01;
  static constexpr std::uint8_t kScanInheritTables = 0x04;
  static constexpr std::uint8_t kScanFactoryBad = 0x08;
  static constexpr std::uint8_t kScanInheritSorting = 0x20;

  explicit Firmware(ControllerServices& services, NandGeometry geometry = {});

  // VendorFirmware.
  std::uint16_t VendorWrite(std::uint8_t sub_code, std::span<const std::uint8_t> data) override;
  std::uint16_t VendorRead(std::uint8_t sub_code, std::span<std::uint8_t> data) override;
  void OnProgramChanged(Program now_running) override;
  // The system firmware's vendor SMART log (C0h): the fixed record when the customisation
  // version in its RAM header is 0003, else the attribute table.
  bool FillLogPage(std::uint8_t log_id, std::span<std::uint8_t> page) const override;

  // State of the simulated drive, for tests and for the drive's set-up.
  ControllerRam& Ram() { return ram_; }
  Nand& Flash() { return nand_; }
  FirmwareFaults& Faults() { return faults_; }
  // How many status polls a long operation (defect scan, code-block pre-check, result-block
  // search, delay-line scan, DRAM test) stays busy; kBusyForever never ends.
  void SetBusyPolls(int polls) { busy_polls_ = polls; }
  void SetRegister(std::uint32_t address, std::uint32_t value) { registers_[address] = value; }
  void SetEfuse(std::uint8_t index, std::uint32_t value) { efuses_[index] = value; }
  // The flash ID the NAND answers: six bytes, and a seventh that only the module reply carries.
  void SetFlashId(std::span<const std::uint8_t> id);
  // The physical CE of logical CEs 0-3 and the physical channel of logical channels 0-7 that the
  // auto-detect reply gives (identity by default).
  void SetFwSets(const std::array<std::uint8_t, 4>& banks, const std::array<std::uint8_t, 8>& channels) {
    fw_bank_set_ = banks;
    fw_channel_set_ = channels;
  }
  void SetSortState(std::uint8_t state) { sort_state_ = state; }
  // Bad-unit entries the system firmware lists for a CE position besides those of its tables:
  // block unit, type byte (1-7) and channel mask.
  struct BadUnitEntry {
    std::uint16_t unit = 0;
    std::uint8_t type = 0;
    std::uint32_t mask = 0;
  };
  void AddBadUnit(std::uint8_t position, const BadUnitEntry& entry) { extra_bad_units_[position].push_back(entry); }
  // Replaces the whole bad-unit reply of a CE position (for replies no drive should give).
  void SetBadUnitReply(std::uint8_t position, std::vector<std::uint8_t> reply) { bad_unit_replies_[position] = std::move(reply); }
  // The system firmware's UART log, handed out in numbered chunks: chunk i answers chunks[i] as
  // given (normally a 32-bit length and the text, see UartTextChunk); from the last on, the end
  // marker "eMVN" followed by four zero bytes.
  void SetUartLog(std::vector<std::vector<std::uint8_t>> chunks) { uart_chunks_ = std::move(chunks); }
  // Chunk `index` first answers "eMVN" with a non-zero value `times` times (-1: for ever).
  void SetUartRetries(std::uint16_t index, int times) { uart_retries_[index] = times; }
  // A chunk of text: its length (or size_field when given) and the text bytes.
  static std::vector<std::uint8_t> UartTextChunk(std::string_view text,
                                                 std::optional<std::uint32_t> size_field = std::nullopt);
  // The PSID the system firmware reports (text at the start of its one-sector reply).
  void SetPsid(std::string psid) { psid_ = std::move(psid); }
  // Page of the loader blocks (blocks 0-3 of channel 0, bank 0) whose byte 448 decides which
  // firmware the drive boots.
  void SetBootCodePage(std::uint16_t page) { boot_code_page_ = page; }
  std::uint16_t BootCodePage() const { return boot_code_page_; }
  // The bad-block tables the running system firmware takes from its loader block: the block it
  // booted from, or at power-on the first loader block with an info page (none: a drive without
  // tables).
  const std::optional<DriveTables>& Tables() const;
  const ControllerRam& Spi() const { return spi_; }
  ControllerRam& Spi() { return spi_; }
  // Result block of each die of a sorting run ([channel][die position], 0 = none), served by
  // the result-block search.
  // An entry whose block is erased later is no longer reported.
  void SetResultBlocks(const std::array<std::array<std::uint16_t, 8>, 8>& blocks);
  // The sorting firmware's own run, when it booted from a loader block: at boot it reads the
  // block's pattern page (none: status 7), then its status goes 0 -> 1 -> 4 (passed) or 2
  // (failed) on the platform clock, and the results are in flash before the status shows them.
  SortingPlan& Sorting() { return sorting_plan_; }
  // Ends a running sort at once: the results are written and the status shows the end.
  void FinishSortingNow();
  // The loader-block map last sent by the station (all zero when none).
  const std::array<std::uint8_t, 512>& LoaderBlockMap() const { return loader_block_map_; }
  const std::vector<std::uint8_t>& InitParameters() const { return init_parameters_; }
  // A block that fails whenever it is erased (a grown defect): it carries no factory mark, so
  // only the defect scan's erase search finds it.
  void MarkWeak(const NandBlock& block) { weak_blocks_.insert(block); }
  // Signature data the loader took since it was last entered (kept when it starts the diagnostic
  // firmware): kind, value and sectors of each piece.
  struct SignaturePiece {
    std::uint8_t kind = 0;
    std::uint32_t value = 0;
    int sectors = 0;
  };
  const std::vector<SignaturePiece>& SignatureData() const { return signature_pieces_; }
  // The key this drive's identities are recorded under (see identity_log.h).
  const std::string& DriveKey() const { return drive_key_; }

 private:
  // Programs one page; when it gives the drive an identity, records it.
  NandResult ProgramPage(const NandBlock& block, std::uint16_t page, std::span<const std::uint8_t> data);
  struct Shape {
    bool known = false;
    enum class Data : std::uint8_t { None, In, Out } data = Data::None;
    int min_sectors = 0;
    int max_sectors = 0;
  };
  struct Pending {
    std::array<std::uint8_t, 16> block{};
    Shape shape;
    int use = 0;
  };
  using Block = std::array<std::uint8_t, 16>;

  void EnsureStarted();
  Shape Describe(Program program, const Block& block) const;
  bool Faulted(std::uint8_t opcode, FirmwareFaults::Phase phase, int use) const;

  std::uint16_t ExecuteNoData(const Block& block);
  std::uint16_t ExecuteOut(const Block& block, std::span<const std::uint8_t> data);
  std::uint16_t ExecuteIn(const Block& block, std::span<std::uint8_t> data);

  std::uint16_t JumpToPram(std::uint8_t image_count);
  std::uint16_t JumpToRom(std::uint8_t event);
  Program BootTarget();
  Program LegacyBootTarget() const;
  void Finish(bool passed);
  void StartLongOperation(bool passed);
  void FillStatus(std::span<std::uint8_t> data);
  void FillFlashModule(std::span<std::uint8_t> data) const;
  // Diagnostic-firmware behaviour (diag_programs.cpp).
  void FillZqCalibration(std::span<std::uint8_t> data) const;
  void FillDelayLineWindows(std::uint8_t scan, std::span<std::uint8_t> data) const;
  bool ChannelPresent(std::uint8_t channel) const;
  // Runs the defect scan of a scan mode into the scan list; false for a mode it does not know.
  bool RunDefectScan(std::uint8_t mode);
  std::vector<std::uint32_t> InheritedRecords() const;
  void FillDefectList(std::span<std::uint8_t> data) const;
  void FillCodeBlockMap(std::span<std::uint8_t> data) const;
  void FillBadUnits(std::uint8_t bank, std::span<std::uint8_t> data) const;
  // Bad block units (a unit counted once per channel and CE position) the tables leave unreplaced.
  std::uint32_t TableBadCount() const;
  void FillEraseCounts(std::span<std::uint8_t> data) const;
  void FillUartChunk(std::uint16_t index, std::span<std::uint8_t> data);
  bool FillFlashId(std::uint8_t channel, std::uint8_t bank, std::span<std::uint8_t> data) const;
  // The sorting run (sorting_run.cpp).
  void StartSorting();
  std::uint8_t SortingState();
  void RunSorting();
  std::uint16_t ResultBlockNow(std::uint8_t channel, std::uint8_t position) const;
  bool ProgramAll(std::uint8_t channel, std::uint8_t bank, std::uint16_t block, std::uint16_t page,
                  std::span<const std::uint8_t> data);
  bool EraseMatching(std::uint8_t channel, std::uint8_t bank, std::uint16_t block);

  ControllerServices& services_;
  ControllerRam ram_;
  Nand nand_;
  FirmwareFaults faults_;
  std::optional<Pending> pending_;
  std::map<std::uint8_t, int> uses_;
  int busy_polls_ = 1;
  int busy_remaining_ = 0;
  bool last_passed_ = true;
  std::uint8_t failed_result_ = kResultFail;  // result byte of a failed operation
  std::uint8_t status_byte_ = kStatusDone;
  // Loader state since the loader was entered: RAM write targets and signature data.
  std::set<std::uint32_t> code_starts_;
  bool signature_data_received_ = false;
  std::vector<SignaturePiece> signature_pieces_;
  std::set<NandBlock> weak_blocks_;
  // Records of the last defect scan since the program started, and whether the station wrote
  // the inherited list into RAM since then.
  std::vector<std::uint32_t> scan_records_;
  bool inherit_list_written_ = false;
  std::map<std::uint32_t, std::uint32_t> registers_;
  std::map<std::uint8_t, std::uint32_t> efuses_;
  ControllerRam spi_;
  std::vector<std::uint8_t> init_parameters_;
  std::vector<std::uint8_t> flash_id_{0x5A, 0xC3, 0x48, 0x91, 0x26, 0x04};
  std::array<std::uint8_t, 4> fw_bank_set_{0, 1, 2, 3};
  std::array<std::uint8_t, 8> fw_channel_set_{0, 1, 2, 3, 4, 5, 6, 7};
  std::uint8_t sort_state_ = 1;
  std::map<std::uint8_t, std::vector<BadUnitEntry>> extra_bad_units_;
  std::vector<std::vector<std::uint8_t>> uart_chunks_;
  std::map<std::uint16_t, int> uart_retries_;
  std::string psid_ = "SIMPSID0000000000000000000000001";
  std::map<std::uint8_t, std::vector<std::uint8_t>> bad_unit_replies_;
  std::uint8_t code_search_mode_ = 7;  // byte 3 of the last code-block pre-check
  std::uint16_t boot_code_page_ = 92;
  std::optional<BootImage> boot_image_;
  const std::string drive_key_;
  std::optional<DriveIdentity> last_recorded_identity_;
  bool run_recorded_ = false;  // since the running program started (see run_record.h)
  // The tables the system firmware took from its loader block (none: a drive without tables),
  // read at their first use after it started.
  mutable std::optional<DriveTables> tables_;
  mutable bool tables_read_ = false;
  std::array<std::uint8_t, 512> loader_block_map_{};
  bool loader_block_map_set_ = false;
  std::array<std::array<std::uint16_t, 8>, 8> result_blocks_{};
  std::array<std::array<std::int32_t, 8>, 8> result_erase_counts_{};
  SortingPlan sorting_plan_;
  bool sorting_active_ = false;  // booted from a loader block: the run's own state
  bool sorting_pattern_ = false;
  bool sorting_done_ = false;
  bool sorting_finish_now_ = false;
  std::uint64_t sorting_started_ms_ = 0;
  std::vector<std::uint8_t> sorting_pattern_page_;
  std::set<NandBlock> sorting_factory_bad_;
  bool started_ = false;
};

// Signature at byte 448 of the running program's RAM image and of its code pages.
std::string_view ProgramSignature(Program program);

}  // namespace simdrive
