/*
 * Sends NVMe commands to a drive behind a JMicron or ASMedia USB bridge by wrapping them in SCSI
 * command blocks. A command checks its arguments and the port's bridge type, fills a 64-byte Entry
 * and passes it to Run, or for a mode jump straight to Tunnel. Tunnel sends the entry first and
 * the data phase second, in the framing of the bridge, and TunnelCdb judges each block by its
 * status and the bytes moved. The bridge type comes from AP_Instance, so it must be set
 * beforehand: without it the commands fail, except the vendor mode switches, which report success
 * without sending.
 */
#include "qxlib/transport/usb_bridge.h"

#include <array>
#include <cstring>
#include <vector>

#include "platform/device.h"
#include "qxlib/transport/scsi_pass_through.h"
#include "qxlib/base/trace.h"

namespace {

// These values are compared with ucBridgeType and match bits 12 to 15 of the GetBridgeTransferSize
// answers: 4096 >> 12 is 1 and 8192 >> 12 is 2.
constexpr BYTE kJMicron = 1;
constexpr BYTE kAsmedia = 2;
// In whole sectors the limit is 32,767 (16,776,704 bytes); 32,768 sectors are 16,777,216 bytes,
// one more than the field can hold.
constexpr DWORD kJMicronMaxBytes = 0xFFFFFF;  // the JMicron length field has 24 bits
// Also keeps the byte counts within a DWORD: 65,535 * 512 is 33,553,920.
constexpr int kMaxSectors = 0xFFFF;           // NVMe counts of these commands have 16 bits

// Seen from the host: In comes from the drive, Out goes to it.
enum class Data { None, In, Out };
// The phases are kept apart because a mode jump accepts a failed data phase but not a failed
// command phase.
enum class Failed { None, CommandPhase, DataPhase };

// The 64-byte submission entry, little-endian dwords.
struct Entry {
  // Zeroed at construction, so dwords a command does not set go out as zero.
  std::array<BYTE, 64> bytes{};
  // The opcode is byte 0 and the namespace is dword 1; bytes 1 to 3 stay zero.
  Entry(BYTE opcode, DWORD nsid) {
    bytes[0] = opcode;
    Dword(1, nsid);
  }
  // n must be 0 to 15, as nothing checks it. Dword(14, 0x001234FF) writes FF 34 12 00 to bytes 56
  // to 59. Returning the entry lets calls be chained.
  Entry& Dword(int n, DWORD value) {
    for (int i = 0; i < 4; ++i) bytes[4 * n + i] = static_cast<BYTE>(value >> (8 * i));
    return *this;
  }
};

// The trace lines of one command: command and data phase on each bridge (null: none).
struct FailLines {
  const char* jm_command;
  const char* jm_data;
  const char* asm_command;
  const char* asm_data;
};

// An out-of-range port gives 0, which SupportedBridge refuses, so callers need no range check of
// their own.
BYTE BridgeOf(BYTE port) { return port < kPortCount ? AP_Instance[port].ucBridgeType : 0; }

bool SupportedBridge(BYTE bridge) { return bridge == kJMicron || bridge == kAsmedia; }

// Whether the bridge's length field carries the transfer.
bool Fits(BYTE bridge, std::uint64_t bytes) { return bridge != kJMicron || bytes <= kJMicronMaxBytes; }

// One CDB of a tunnel: it passes when it came back with GOOD status and moved the whole
// transfer (a short transfer leaves part of the data behind).
bool TunnelCdb(BYTE port, BYTE direction, const BYTE* cdb, BYTE cdb_length, BYTE* data, DWORD bytes) {
  DWORD moved = 0;
  // Compared with 1 because the failures are -1 and -2, which would count as true.
  if (qx::ScsiCdbPassThroughMoved(port, direction, cdb, cdb_length, data, bytes, &moved) != 1) return false;
  // A transfer of zero bytes passes here, as 0 is not below 0.
  if (moved < bytes) {
    DebugPrint("######### - [%d]short transfer: %u of %u bytes\n", port, static_cast<unsigned>(moved),
               static_cast<unsigned>(bytes));
    return false;
  }
  return true;
}

// kind selects the phase, with bit 7 set for admin commands: 00 the entry, 01 completion without
// data, 02 data in, 03 data out.
bool JmCdb(BYTE port, BYTE kind, BYTE direction, BYTE* data, DWORD bytes) {
  // The length goes big-endian into bytes 3 to 5: 4,096 becomes 00 10 00. Bits above 24 would be
  // lost without notice, so the callers check the limit first.
  BYTE cdb[12] = {0xA1, kind, 0, static_cast<BYTE>(bytes >> 16), static_cast<BYTE>(bytes >> 8), static_cast<BYTE>(bytes)};
  return TunnelCdb(port, direction, cdb, 12, data, bytes);
}

// A1 81 / A1 01: the completion of a command without data, sent as a read of nothing.
bool JmNoDataCmd(BYTE port, bool admin) { return JmCdb(port, admin ? 0x81 : 0x01, 1, nullptr, 0); }

// direction steers the SCSI transfer of this block, while nvme_direction describes the data of the
// whole command. They differ when the entry of a read is sent out.
bool AsmCdb(BYTE port, BYTE opcode, BYTE direction, BYTE* data, DWORD bytes, bool admin, BYTE phase, BYTE nvme_direction) {
  BYTE cdb[16] = {opcode, 0x5A, phase, static_cast<BYTE>(admin ? 0 : 1), nvme_direction};
  // The length is big-endian in bytes 10 to 13: 4,096 becomes 00 00 10 00. With 32 bits it needs
  // no limit check like the JMicron one.
  cdb[10] = static_cast<BYTE>(bytes >> 24);
  cdb[11] = static_cast<BYTE>(bytes >> 16);
  cdb[12] = static_cast<BYTE>(bytes >> 8);
  cdb[13] = static_cast<BYTE>(bytes);
  return TunnelCdb(port, direction, cdb, 16, data, bytes);
}

// Sends one command through the port's tunnel: its entry, then its data phase. The data phase is
// never sent after a failed command phase.
Failed Tunnel(BYTE port, const Entry& entry, bool admin, Data data, BYTE* buffer, DWORD bytes) {
  // Both phases on one open device: nothing else gets between them through a close and an open.
  platform::DeviceSequence sequence;
  // Whatever is not JMicron takes the ASMedia path below, so callers must have passed
  // SupportedBridge first.
  if (BridgeOf(port) == kJMicron) {
    // One sector: the four signature letters, four zero bytes, the entry in bytes 8 to 71 and
    // zeros to the end.
    BYTE payload[512] = {'N', 'V', 'M', 'E'};
    std::memcpy(payload + 8, entry.bytes.data(), entry.bytes.size());
    if (!VC_Bridge_JM_SetPayloadCmd(port, payload, 1, admin)) return Failed::CommandPhase;
    bool ok = false;
    if (data == Data::Out) {
      // The bridge is given sectors, so bytes must be a multiple of 512; a remainder would be cut
      // off by the division.
      ok = VC_Bridge_JM_DataOutCmd(port, buffer, static_cast<int>(bytes / 512), admin);
    } else if (data == Data::In) {
      ok = VC_Bridge_JM_DataInCmd(port, buffer, static_cast<int>(bytes / 512), admin);
    } else {
      // A command without data still has a second phase, which fetches its completion.
      ok = JmNoDataCmd(port, admin);
    }
    return ok ? Failed::None : Failed::DataPhase;
  }
  // Sent with the entry already, so that the bridge knows which way the data phase will go: 0
  // none, 1 in, 2 out.
  const BYTE nvme_direction = data == Data::In ? 1 : data == Data::Out ? 2 : 0;
  // Copied because the entry is const and the data-out call takes a writable pointer.
  BYTE command[64];
  std::memcpy(command, entry.bytes.data(), sizeof command);
  // Phase 0x80 carries the entry, and it goes out even when the command reads. Phase 0x81 below
  // carries the data or, for a command without data, an empty read.
  if (!VC_Bridge_ASM_DataOutCmd(port, command, 64, admin, 0x80, nvme_direction)) return Failed::CommandPhase;
  bool ok = false;
  if (data == Data::Out) {
    ok = VC_Bridge_ASM_DataOutCmd(port, buffer, bytes, admin, 0x81, 2);
  } else if (data == Data::In) {
    ok = VC_Bridge_ASM_DataInCmd(port, buffer, bytes, admin, 0x81, 1);
  } else {
    ok = VC_Bridge_ASM_DataInCmd(port, nullptr, 0, admin, 0x81, 0);
  }
  return ok ? Failed::None : Failed::DataPhase;
}

// Runs a command and traces its failure line; true on success.
bool Run(BYTE port, const Entry& entry, bool admin, Data data, BYTE* buffer, DWORD bytes, const FailLines& lines) {
  const Failed failed = Tunnel(port, entry, admin, data, buffer, bytes);
  if (failed == Failed::None) return true;
  // The line is chosen by phase and bridge. A null line only means that nothing is added here; the
  // lower layers trace failures themselves.
  const bool jm = BridgeOf(port) == kJMicron;
  const char* line = failed == Failed::CommandPhase ? (jm ? lines.jm_command : lines.asm_command)
                                                    : (jm ? lines.jm_data : lines.asm_data);
  // Printed through %s so that a percent sign in the line could not be taken as a format.
  if (line != nullptr) DebugPrint("%s", line);
  return false;
}

// Turns the internal bool into the 1 and 2 of the int-returning commands.
int Result(bool ok) { return ok ? 1 : 2; }

}  // namespace

bool VC_Bridge_JM_SetPayloadCmd(BYTE port, BYTE* payload, int sectors, bool admin) {
  // The product is formed in 64 bits so that a huge count cannot wrap below the limit, and &&
  // keeps JmCdb from running when the check fails.
  const bool ok = sectors >= 0 && static_cast<std::uint64_t>(sectors) * 512 <= kJMicronMaxBytes &&
                  JmCdb(port, admin ? 0x80 : 0x00, 0, payload, static_cast<DWORD>(sectors) * 512);
  if (!ok) DebugPrint("FAILED(VC_Bridge_JM_SetPayloadCmd)\r\n");
  return ok;
}

bool VC_Bridge_JM_DataOutCmd(BYTE port, BYTE* data, int sectors, bool admin) {
  // The same limit check as for the payload; kind 83 is used for admin data and 03 for I/O data.
  const bool ok = sectors >= 0 && static_cast<std::uint64_t>(sectors) * 512 <= kJMicronMaxBytes &&
                  JmCdb(port, admin ? 0x83 : 0x03, 0, data, static_cast<DWORD>(sectors) * 512);
  if (!ok) DebugPrint("FAILED(VC_Bridge_JM_DataOutCmd)\r\n");
  return ok;
}

bool VC_Bridge_JM_DataInCmd(BYTE port, BYTE* buffer, int sectors, bool admin) {
  const bool ok = sectors >= 0 && static_cast<std::uint64_t>(sectors) * 512 <= kJMicronMaxBytes &&
                  JmCdb(port, admin ? 0x82 : 0x02, 1, buffer, static_cast<DWORD>(sectors) * 512);
  if (!ok) DebugPrint("FAILED(VC_Bridge_JM_DataInCmd)\r\n");
  return ok;
}

bool VC_Bridge_ASM_DataOutCmd(BYTE port, BYTE* data, DWORD byte_count, bool admin, BYTE phase, BYTE nvme_direction) {
  // Opcode 0xEA moves data to the bridge and 0xEB from it, so the opcode and the direction
  // argument must change together.
  const bool ok = AsmCdb(port, 0xEA, 0, data, byte_count, admin, phase, nvme_direction);
  if (!ok) DebugPrint("FAILED(VC_Bridge_ASM_DataOutCmd)\r\n");
  return ok;
}

bool VC_Bridge_ASM_DataInCmd(BYTE port, BYTE* buffer, DWORD byte_count, bool admin, BYTE phase, BYTE nvme_direction) {
  const bool ok = AsmCdb(port, 0xEB, 1, buffer, byte_count, admin, phase, nvme_direction);
  if (!ok) DebugPrint("FAILED(VC_Bridge_ASM_DataInCmd)\r\n");
  return ok;
}

namespace {

int SwitchVendorMode(BYTE port, DWORD word, const FailLines& lines) {
  // A port whose bridge is not known yet keeps its answer of success: the drive list switches
  // vendor mode on before it knows the bridge.
  if (!SupportedBridge(BridgeOf(port))) return 1;
  // Namespace 0 and no data phase payload; the word in dword 14 is the only difference between on
  // and off.
  Entry entry(0xC1, 0);
  entry.Dword(14, word).Dword(15, 1);
  return Result(Run(port, entry, true, Data::None, nullptr, 0, lines));
}

}  // namespace

// A return of 1 does not prove that the mode is on: a port without a known bridge also gets 1,
// with nothing sent.
int VC_Bridge_EnableVendorCmd(BYTE port) {
  return SwitchVendorMode(port, 0x5C1D7B92,
                          {"######### - VC_Bridge_EnableVendorCmd fail[0]]!\n", "######### - VC_Bridge_EnableVendorCmd fail[1]!\n",
                           "######### - VC_Bridge_EnableVendorCmd fail[0]]!\n", "######### - VC_Bridge_EnableVendorCmd fail[1]]!\n"});
}

int VC_Bridge_DisableVendorCmd(BYTE port) {
  return SwitchVendorMode(port, 0x7E2A91C6,
                          {"######### - VC_Bridge_DisableVendorCmd fail[0]!\n", "######### - VC_Bridge_DisableVendorCmd fail![1]\n",
                           nullptr, nullptr});
}

bool VC_Bridge_VendorCmdWrite(BYTE port, BYTE* data, const BYTE* command_block, BYTE block_length, int sectors,
                              BYTE sub_code) {
  const BYTE bridge = BridgeOf(port);
  // Checked before the count is multiplied, so the byte count below cannot overflow or come from a
  // negative number.
  if (!SupportedBridge(bridge) || sectors <= 0 || sectors > kMaxSectors) return false;
  // In this phase data is ignored and may be null; in the other phases command_block is ignored
  // instead.
  const bool first = sub_code == 0xFF;
  // Lives until Run returns, which is long enough because the transfer is finished by then. The
  // zeros fill the sector behind the block.
  BYTE sector[512] = {};
  BYTE* out = data;
  DWORD bytes = static_cast<DWORD>(sectors) * 512;
  if (first) {
    // The command phase of an exchange: one sector, the block followed by zeros.
    if (command_block == nullptr || block_length > 16) return false;
    std::memcpy(sector, command_block, block_length);
    out = sector;
    bytes = 512;
  } else if (data == nullptr || !Fits(bridge, bytes)) {
    return false;
  }
  Entry entry(0xC1, 0);
  // A sector is 128 dwords: 8 sectors give 1,024 in dword 10 and 8 in dword 15. The sub-code takes
  // the low byte of dword 14, so 0xFF gives 0x001234FF.
  entry.Dword(10, static_cast<DWORD>(sectors) * 128).Dword(14, 0x00123400u | sub_code).Dword(15, static_cast<DWORD>(sectors));
  const FailLines lines = first ? FailLines{"######### - VC_Bridge_JM_SetPayloadCmd fail!\n",
                                            "######### - [First Write] VC_Bridge_JM_DataOutCmd fail!\n",
                                            "######### - [First Write] VC_Bridge_ASM_DataOutCmd fail[0]!\n",
                                            "######### - [First Write] VC_Bridge_ASM_DataOutCmd fail[1]!\n"}
                                : FailLines{"######### - VC_Bridge_JM_SetPayloadCmd fail!\n",
                                            "######### - [Second Write] VC_Bridge_JM_DataOutCmd fail!\n",
                                            "######### - [Second Write] VC_Bridge_ASM_DataOutCmd fail[0]!\n",
                                            "######### - [Second Write] VC_Bridge_ASM_DataOutCmd fail[1]!\n"};
  return Run(port, entry, true, Data::Out, out, bytes, lines);
}

// Builds the same kind of entry as the command phase of VC_Bridge_VendorCmdWrite, but calls Tunnel
// itself, because Run would report the expected data phase error as a failure.
bool qx::BridgeJumpCommand(BYTE port, const BYTE* command_block, BYTE block_length) {
  if (!SupportedBridge(BridgeOf(port)) || command_block == nullptr || block_length > 16) return false;
  BYTE sector[512] = {};
  std::memcpy(sector, command_block, block_length);
  Entry entry(0xC1, 0);
  // 128 dwords are the one sector sent below.
  entry.Dword(10, 128).Dword(14, 0x00123400u | 0xFF).Dword(15, 1);
  // The drive resets as it takes the block, so the bridge answers the transfer that carried it
  // with an error: only a command phase that did not go through fails.
  const Failed failed = Tunnel(port, entry, true, Data::Out, sector, sizeof sector);
  if (failed == Failed::CommandPhase) {
    DebugPrint("%s", BridgeOf(port) == kJMicron ? "######### - VC_Bridge_JM_SetPayloadCmd fail!\n"
                                                : "######### - [First Write] VC_Bridge_ASM_DataOutCmd fail[0]!\n");
    return false;
  }
  if (failed == Failed::DataPhase) DebugPrint("######### - [%d]the drive left the bus as it jumped\n", port);
  // true means that the entry was accepted, not that the drive has arrived in its new mode; the
  // caller has to find that out separately.
  return true;
}

bool VC_Bridge_VendorCmdRead(BYTE port, BYTE* buffer, const BYTE* /*command_block*/, int sectors, BYTE sub_code) {
  const BYTE bridge = BridgeOf(port);
  // Computed before sectors is checked. A negative count wraps harmlessly, since the value is not
  // used once the check below refuses it.
  const DWORD bytes = static_cast<DWORD>(sectors) * 512;
  if (!SupportedBridge(bridge) || sectors <= 0 || sectors > kMaxSectors || buffer == nullptr || !Fits(bridge, bytes)) {
    return false;
  }
  Entry entry(0xC2, 0);
  entry.Dword(10, static_cast<DWORD>(sectors) * 128).Dword(14, 0x00123400u | sub_code).Dword(15, static_cast<DWORD>(sectors));
  // The buffer must hold sectors * 512 bytes. A failure in the data phase may leave part of it
  // filled.
  return Run(port, entry, true, Data::In, buffer, bytes,
             {"######### - VC_Bridge_JM_SetPayloadCmd fail!\n", "######### - [Second Read] VC_Bridge_JM_DataInCmd fail!\n",
              "######### - [Second Read] VC_Bridge_ASM_DataOutCmd fail[0]!\n",
              "######### - [Second Read] VC_Bridge_ASM_DataInCmd fail[1]!\n"});
}

int VC_Bridge_GetLogPageCmd(BYTE port, BYTE* buffer, BYTE log_id, int dword_count) {
  const BYTE bridge = BridgeOf(port);
  if (!SupportedBridge(bridge) || buffer == nullptr || dword_count <= 0 || dword_count > 0xFFF) return 2;
  // JMicron moves whole sectors (the quotient cut to 9 bits), ASMedia the bytes of the count.
  const DWORD bytes = bridge == kJMicron ? ((static_cast<DWORD>(dword_count) / 128) & 0x1FF) * 512
                                         : static_cast<DWORD>(dword_count) * 4;
  if (bytes == 0) return 2;
  Entry entry(0x02, 0);
  entry.Dword(10, log_id | static_cast<DWORD>(dword_count & 0xFFF) << 16);
  return Result(Run(port, entry, true, Data::In, buffer, bytes,
                    {"######### - VC_Bridge_GetLogPageCmd fail[0]!\n", "######### - VC_Bridge_GetLogPageCmd fail[1]!\n",
                     "######### - VC_Bridge_GetLogPageCmd fail[0]]!\n", "######### - VC_Bridge_GetLogPageCmd fail[1]]!\n"}));
}

int VC_Bridge_IdentifyCmd(BYTE port, BYTE* buffer, int cns) {
  if (!SupportedBridge(BridgeOf(port)) || buffer == nullptr) return 2;
  // For CNS 1, the controller, the namespace stays 0; for CNS 0 it is namespace 1.
  Entry entry(0x06, cns == 0 ? 1 : 0);
  entry.Dword(10, cns == 1 ? 1 : 0);
  // The transfer is always 4,096 bytes, so the buffer must hold that many.
  return Result(Run(port, entry, true, Data::In, buffer, 4096,
                    {"######### - VC_Bridge_IdentifyCmd fail[0]!\n", "######### - VC_Bridge_IdentifyCmd fail[1]!\n", nullptr,
                     nullptr}));
}

int VC_Bridge_FlushCmd(BYTE port) {
  DebugPrint("######### - VC_Bridge_FlushCmd\n");
  if (!SupportedBridge(BridgeOf(port))) return 2;
  // Flush goes to namespace 1 as an I/O command, hence admin is false in the call below.
  Entry entry(0x00, 1);
  return Result(Run(port, entry, false, Data::None, nullptr, 0,
                    {"######### - VC_Bridge_FlushCmd fail[0]!\n", "######### - VC_Bridge_FlushCmd fail[1]!\n",
                     "######### - VC_Bridge_FlushCmd fail[0]]!\n", "######### - VC_Bridge_FlushCmd fail[1]]!\n"}));
}

namespace {

// Shared body of write and read. The buffer must hold count * 512 bytes, since the transfer is
// sized in 512-byte sectors.
int ReadWrite(bool write, BYTE port, BYTE* data, DWORD lba_low, DWORD lba_high, int count) {
  const BYTE bridge = BridgeOf(port);
  if (!SupportedBridge(bridge) || data == nullptr || count <= 0 || count > kMaxSectors) return 2;
  const DWORD bytes = static_cast<DWORD>(count) * 512;
  // This is where the bridges differ: JMicron stops at 32,767 sectors, while ASMedia goes on to
  // the 65,535 allowed above.
  if (!Fits(bridge, bytes)) return 2;
  Entry entry(write ? 0x01 : 0x02, 1);
  // The 64-bit start address is split, low half in dword 10 and high half in dword 11.
  entry.Dword(10, lba_low).Dword(11, lba_high).Dword(12, static_cast<DWORD>(count) & 0xFFFF);
  const FailLines lines = write ? FailLines{"######### - VC_Bridge_WriteCmd fail[0]!\n", "######### - VC_Bridge_WriteCmd fail[1]!\n",
                                            "######### - VC_Bridge_WriteCmd fail[0]!\n", "######### - VC_Bridge_WriteCmd fail[1]!\n"}
                                : FailLines{"######### - VC_Bridge_ReadCmd fail[0]!\n", "######### - VC_Bridge_ReadCmd fail[1]!\n",
                                            "######### - VC_Bridge_ReadCmd fail[0]!\n", "######### - VC_Bridge_ReadCmd fail[1]!\n"};
  return Result(Run(port, entry, false, write ? Data::Out : Data::In, data, bytes, lines));
}

}  // namespace

int VC_Bridge_WriteCmd(BYTE port, BYTE* data, DWORD lba_low, DWORD lba_high, int count) {
  // Traced before the arguments are checked, so the line also appears for a write that is refused
  // and never sent.
  DebugPrint("######### - VC_Bridge_WriteCmd\n");
  return ReadWrite(true, port, data, lba_low, lba_high, count);
}

int VC_Bridge_ReadCmd(BYTE port, BYTE* buffer, DWORD lba_low, DWORD lba_high, int count) {
  DebugPrint("######### - VC_Bridge_ReadCmd\n");
  return ReadWrite(false, port, buffer, lba_low, lba_high, count);
}

int VC_Bridge_DataSet_ManageMent(BYTE port, BYTE* range_list, DWORD attribute, int range_count) {
  DebugPrint("######### - VC_Bridge_DataSet_ManageMent\n");
  // The list is always sent as 4,096 bytes whatever range_count says, so range_list must be that
  // large even for a single range.
  if (!SupportedBridge(BridgeOf(port)) || range_list == nullptr || range_count < 0 || range_count > 0xFF) return 2;
  Entry entry(0x09, 1);
  entry.Dword(10, static_cast<DWORD>(range_count) & 0xFF).Dword(11, attribute);
  // Both tunnels carry the 4,096-byte range list to the drive, so the ranges reach it.
  return Result(Run(port, entry, false, Data::Out, range_list, 4096,
                    {"######### - VC_Bridge_DataSet_ManageMent fail[0]!\n", "######### - VC_Bridge_DataSet_ManageMent fail[1]!\n",
                     "######### - VC_Bridge_DataSet_ManageMent fail[0]!\n", "######### - VC_Bridge_DataSet_ManageMent fail[1]!\n"}));
}

int VC_Bridge_SanitizeCmd(BYTE port, BYTE action) {
  if (!SupportedBridge(BridgeOf(port))) return 2;
  Entry entry(0x84, 0);
  // Only the low three bits of the action are sent, which keeps a larger value out of the
  // neighbouring bits: 0x0A goes out as 2.
  entry.Dword(10, action & 0x7u);
  // Sanitize runs on in the drive after the command completes, so 1 means that the command went
  // through, not that the erase has finished.
  return Result(Run(port, entry, true, Data::None, nullptr, 0, {nullptr, nullptr, nullptr, nullptr}));
}
