// The record, kept outside the process, of every identity (serial number and EUI-64) written to
// a simulated drive. A drive appends one line when a page that gives it an identity is
// programmed into its flash, keyed by the drive's key: made once per simulated drive, unique
// across processes (the process id, a count and a random part), and never changed by anything a
// host writes. So the record of many runs, of stations killed and started again, shows whether
// one identity reached two drives. Each line goes to the file in one append, on a line of its own
// (blank lines between), and ends in a field that marks it whole: a process killed in mid-append
// leaves a cut line that is read as absent, and the next line, appended after it, reads whole.
//
// The file is named by SetIdentityLogPath, else by the environment variable
// SIMDRIVE_IDENTITY_LOG; with neither, nothing is recorded.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace simdrive {

inline constexpr const char* kIdentityLogVariable = "SIMDRIVE_IDENTITY_LOG";

// Names the file identities are appended to (for this process); empty: the environment
// variable's file again.
void SetIdentityLogPath(std::string path);
// The file identities are appended to now, or "" when none is named.
std::string IdentityLogPath();

// A new drive key, unique across processes.
std::string NewDriveKey();

// Appends "key<TAB>serial<TAB>eui64<TAB>end" on a line of its own to the named file (nothing when none is named). False when
// the line could not be written whole. The listener, when one is set, is told after the line is
// written.
bool RecordIdentity(std::string_view drive_key, std::string_view serial, std::string_view eui64);

struct IdentityRecord {
  std::string drive;   // the drive's key
  std::string serial;  // as the drive reports it (blank padding dropped)
  std::string eui64;   // 16 hexadecimal digits, upper case
  bool operator==(const IdentityRecord&) const = default;
};

// Every whole line of the file, oldest first (a line cut short by a kill is absent); nothing
// when the file does not exist.
std::vector<IdentityRecord> ReadIdentityLog(const std::string& path);

// Told, on the thread of the command that programmed the identity and under the drive's lock (it
// must not call the drive), that a drive's identity was recorded. nullptr: nobody listens.
using IdentityListener = std::function<void(std::string_view drive_key)>;
void SetIdentityListener(IdentityListener listener);

// An identity that reached more than one drive.
struct SharedIdentity {
  enum class Kind { Serial, Eui64 };
  Kind kind = Kind::Serial;
  std::string value;
  std::vector<std::string> drives;  // the keys of the drives it reached, first write first
};

// The serial numbers and EUI-64s of the records that reached two or more drives (a drive
// written the same identity again counts once). Empty serials are not identities.
std::vector<SharedIdentity> SharedIdentities(const std::vector<IdentityRecord>& records);

}  // namespace simdrive
