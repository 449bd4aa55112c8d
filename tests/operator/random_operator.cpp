// The random operator: plays generated shifts of operator actions against the real station
// windows on simulated drives and checks the station's promises after every action. Each life of
// the station runs in a child process, so that a crash of the sequence is the end of a process
// (what is on disk stays as a kill leaves it) and the next life starts on the same tool folder.
// The parent holds no Qt and no threads: it forks, reads the life's report lines and keeps what
// must hold across lives (which drive each simulation key is, the serial numbers the operator
// chose to share).
//
//   random_operator --seed N --sequences N --actions N [--off NAME,...] [--out DIR]
//   random_operator --replay FILE [--off NAME,...]
//   random_operator --second-station FOLDER NAME PARENT   (a second station a life starts, see
//                                                         second_station.h)
//
// A violation prints the seed and a shortened reproducer (actions dropped while it still fails),
// also written to DIR as a file that --replay plays. RANDOM_OPERATOR_TRACE=1 in the environment
// echoes the station's trace (with the station time) on stderr. --first stops at the first shift
// that breaks an invariant, --stop-on NAME at the first that breaks that one. The last line reads
// "random operator: <sequences> sequences, <actions> actions, <violations> violations"; the exit
// code is 1 on any violation.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qxlib/config/profile_ini.h"
#include "simdrive/identity_log.h"
#include "tests/operator/files_check.h"
#include "tests/operator/identity_check.h"
#include "tests/operator/operator_life.h"
#include "tests/operator/operator_plan.h"
#include "tests/operator/second_station.h"

namespace {

using rop::Plan;

// The six invariants, and "window": a kept replay must reach the window it was kept for.
const std::set<std::string> kInvariants = {"I1", "I2", "I3", "I4", "I5", "I6", "I7", "window"};
// A life that reports nothing for this long is stuck beyond its own watchdog.
constexpr int kSilenceLimitMs = 600'000;

struct Options {
  std::uint64_t seed = 1;
  int sequences = 1;
  int actions = 40;
  std::optional<std::string> replay;
  std::set<std::string> off_invariants;
  std::set<std::string> off_kinds;
  std::string out = ".";
  int shrink_runs = 80;
  bool verbose = false;
  bool first_only = false;  // stop at the first violation
  std::string stop_on;      // stop at the first violation of this invariant
};

struct Outcome {
  bool violated = false;
  std::string invariant;
  int index = -1;
  std::string text;
  int fired = 0;  // actions carried out, over all lives
  int lives = 0;
};

std::string Usage() {
  return "usage: random_operator [--seed N] [--sequences N] [--actions N] [--off NAME[,NAME...]]\n"
         "                       [--out DIR] [--shrink-runs N] [--verbose] [--first] [--stop-on NAME]\n"
         "       random_operator --replay FILE [--off NAME[,NAME...]] [--shrink-runs N]\n"
         "NAME is an invariant (I1 ... I7) or an action kind (start, saveport, amp-stop, ...).\n";
}

std::optional<Options> Parse(int argc, char** argv, std::string& error) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto number = [&](auto& target, long long low) -> bool {
      const auto text = value();
      if (!text) return false;
      try {
        std::size_t used = 0;
        const long long n = std::stoll(*text, &used);
        if (used != text->size() || n < low) return false;
        target = static_cast<std::remove_reference_t<decltype(target)>>(n);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    bool ok = true;
    if (arg == "--seed") {
      ok = number(options.seed, 0);
    } else if (arg == "--sequences") {
      ok = number(options.sequences, 1);
    } else if (arg == "--actions") {
      ok = number(options.actions, 1);
    } else if (arg == "--shrink-runs") {
      ok = number(options.shrink_runs, 0);
    } else if (arg == "--replay") {
      options.replay = value();
      ok = options.replay.has_value();
    } else if (arg == "--out") {
      const auto text = value();
      ok = text.has_value();
      if (ok) options.out = *text;
    } else if (arg == "--off") {
      const auto text = value();
      ok = text.has_value();
      if (ok) {
        std::stringstream names(*text);
        for (std::string name; std::getline(names, name, ',');) {
          if (name.empty()) continue;
          if (kInvariants.count(name) != 0) {
            options.off_invariants.insert(name);
          } else if (rop::KindOfName(name)) {
            options.off_kinds.insert(name);
          } else {
            error = "unknown invariant or action \"" + name + "\"";
            return std::nullopt;
          }
        }
      }
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--first") {
      options.first_only = true;
    } else if (arg == "--stop-on") {
      const auto text = value();
      ok = text.has_value() && kInvariants.count(*text) != 0;
      if (ok) options.stop_on = *text;
    } else {
      error = "unknown argument \"" + arg + "\"";
      return std::nullopt;
    }
    if (!ok) {
      error = "a wrong or missing value for " + arg;
      return std::nullopt;
    }
  }
  return options;
}

// The one EUI-64 every drive gets in a shift of a fixed EUI-64 (the demo settings give none).
constexpr const char* kFixedEui64 = "0C1A2B0000000001";

// A private copy of the demo tool folder, removed with the object.
class ShiftFolder {
 public:
  explicit ShiftFolder(const Plan& plan) {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("qx_operator_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::copy(QX_DEMO_TOOL_DIR, path_, std::filesystem::copy_options::recursive);
    qx::ProfileIni ini((path_ / "DORORU.ini").string());
    // Runs end by the station's own time-out well inside the watchdog's bound.
    ini.WriteString("Setting", "TimeOut", "5");
    ini.WriteString("Setting", "ConnectDevNum", std::to_string(plan.config.connect_dev_num));
    // Serial numbers of the counter alone: two drives given the same number show as such,
    // whatever the wall clock says.
    ini.WriteString("DeviceSetting", "SerialNumString", "####################");
    if (plan.config.fixed_eui64) ini.WriteString("DeviceSetting", "EUI64", kFixedEui64);
    if (plan.config.sort_tool) {
      // Tool type SORT: the sorting firmware downloaded, then the sorting line in its
      // connection mode (which leaves the pattern check off, as the window's pages set it).
      ini.WriteString("Setting", "ToolMode", "1");
      ini.WriteString("TestItems", "EnEraseAllBlocks", "0");
      ini.WriteString("TestItems", "EnDownload", "1");
      ini.WriteString("TestItems", "EnCheckRDTFW", "0");
      ini.WriteString("TestItems", "EnSortingLine", "1");
      ini.WriteString("RDT", "RunSortingMode", "1");
    }
    if (plan.config.sn_to_eui64) {
      // The EUI-64 is built from a serial number of digits alone, twelve of them at most.
      ini.WriteString("Setting", "EnZezavaSNtoEUI64", "1");
      ini.WriteString("DeviceSetting", "SerialNumString", "############");
      ini.WriteString("DeviceSetting", "SNLength", "12");
      for (const char* key : {"SerialNum", "TargetSerialNum"}) ini.WriteString("DeviceSetting", key, "000000000001");
      ini.WriteString("DeviceSetting", "MaxSerialNum", "000000999999");
    }
  }
  ~ShiftFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Folder() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

// Waits for every process a life left behind. Its second stations are killed as the life ends,
// but each ends in its own time, and until it has ended it may hold the tool folder's lock (it
// takes it when the life's station lets go of it just before the life's end): the next life
// would then be refused the folder. This program is their subreaper (see main): they become its
// children as the life ends, and are all taken here before the next life starts.
void ReapLeftovers() {
  int status = 0;
  while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
}

// Plays the whole shift, life after life, and returns the first violation.
Outcome PlayShift(const Plan& plan, const std::set<std::string>& off_asked, bool verbose) {
  Outcome outcome;
  std::set<std::string> off = off_asked;
  off.insert(plan.off.begin(), plan.off.end());
  std::set<std::size_t> reached;  // the plan's expect lines reached, over all lives
  ShiftFolder folder(plan);
  // The settings as the shift began, the keys damaged files cut and the values derived, and the
  // yield as it was last cleared: what the lives check the files against at each idle moment.
  rop::SettingsModel settings;
  settings.before = rop::IniValues(folder.Folder() + "DORORU.ini");
  const auto& settings_before = settings.before;
  rop::YieldState yield_base = rop::ReadYieldState(folder.Folder() + "log/");
  bool yield_due = false;
  std::set<std::string> unconfirmed;  // settings a damaged load left to a default, not confirmed
  std::set<std::string> shared_by_choice;           // serial numbers and EUI-64s the operator chose to share
  std::map<std::string, std::string> drive_of_key;  // across lives: simulation key -> drive
  const std::string identity_log = folder.Folder() + rop::kIdentityLogName;
  // The identity rules of the settings the operator set up for the shift.
  rop::IdentityRules identity;
  identity.eui_from_serial = plan.config.sn_to_eui64;
  if (const auto it = settings_before.find("DeviceSetting/OUI"); it != settings_before.end()) identity.oui = it->second;
  if (const auto it = settings_before.find("DeviceSetting/EUI64"); it != settings_before.end()) {
    identity.fixed_eui = it->second;
  }
  int first = 0;
  int last_fired = 0;
  for (int life = 0;; ++life) {
    outcome.lives = life + 1;
    int fds[2];
    if (::pipe(fds) != 0) {
      outcome = {true, "I4", first, "no pipe for the next life", outcome.fired, outcome.lives};
      return outcome;
    }
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      rop::LifeStart start;
      start.plan = &plan;
      start.first = first;
      start.life = life;
      start.folder = folder.Folder();
      start.off = off;
      start.report_fd = fds[1];
      start.drive_of_key = drive_of_key;
      start.shared_by_choice = shared_by_choice;
      start.identity = identity;
      start.settings = settings;
      start.yield_base = yield_base;
      start.yield_base_due = yield_due;
      start.unconfirmed = unconfirmed;
      rop::RunLife(start);
    }
    ::close(fds[1]);
    std::string buffer;
    std::string ended;  // END, CRASH, CLOSED or VIOLATION
    int next_first = -1;
    bool silent = false;
    for (;;) {
      pollfd pfd{fds[0], POLLIN, 0};
      const int ready = ::poll(&pfd, 1, kSilenceLimitMs);
      if (ready == 0) {
        silent = true;
        break;
      }
      char chunk[4096];
      const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
      if (got <= 0 || outcome.violated) break;
      buffer.append(chunk, static_cast<std::size_t>(got));
      for (std::size_t at; !outcome.violated && (at = buffer.find('\n')) != std::string::npos;) {
        const std::string line = buffer.substr(0, at);
        buffer.erase(0, at + 1);
        if (verbose) std::cerr << "  [life " << life << "] " << line << "\n";
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        if (word == "FIRED") {
          ++outcome.fired;
          fields >> last_fired;
        } else if (word == "DRIVE") {
          std::string drive, key;
          fields >> drive >> key;
          drive_of_key[key] = drive;
        } else if (word == "CUT") {
          std::string key;
          fields >> key;
          settings.cut.insert(key);
        } else if (word == "DERIVED") {
          std::string key, value;
          fields >> key;
          std::getline(fields, value);
          if (!value.empty() && value[0] == ' ') value.erase(0, 1);
          settings.derived.try_emplace(key, value);
        } else if (word == "SET") {
          std::string key, value;
          fields >> key;
          std::getline(fields, value);
          if (!value.empty() && value[0] == ' ') value.erase(0, 1);
          settings.set[key] = value;
        } else if (word == "UNSET") {
          std::string key;
          fields >> key;
          settings.set.erase(key);
        } else if (word == "YIELDBASE") {
          fields >> yield_base.total >> yield_base.pass >> yield_base.rows >> yield_base.pass_rows;
          yield_due = false;
        } else if (word == "UNCONFIRMED") {
          unconfirmed.clear();
          for (std::string key; fields >> key;) unconfirmed.insert(key);
        } else if (word == "YIELDDUE") {
          yield_due = true;
        } else if (word == "YIELDKEPT") {
          yield_due = false;
        } else if (word == "REACHED") {
          std::size_t n = 0;
          fields >> n;
          reached.insert(n);
        } else if (word == "SHARED") {
          std::string identity;
          fields >> identity;
          shared_by_choice.insert(identity);
        } else if (word == "VIOLATION") {
          if (!outcome.violated) {
            outcome.violated = true;
            fields >> outcome.invariant >> outcome.index;
            std::getline(fields, outcome.text);
            if (!outcome.text.empty() && outcome.text[0] == ' ') outcome.text.erase(0, 1);
          }
          ended = word;
        } else if (word == "CRASH" || word == "CLOSED") {
          fields >> next_first;
          ended = word;
        } else if (word == "END") {
          ended = word;
        }
      }
    }
    ::close(fds[0]);
    if (silent || outcome.violated) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ReapLeftovers();
    if (outcome.violated) return outcome;
    // What the drives hold after the life, also where it ended by a crash between two checks.
    if (off.count("I1") == 0) {
      if (const auto shared = rop::IdentityViolation(identity_log, identity, drive_of_key, shared_by_choice)) {
        outcome = {true, "I1", last_fired, *shared, outcome.fired, outcome.lives};
        return outcome;
      }
    }
    if (off.count("I6") == 0) {
      if (const auto unstable = rop::UnstableDerived(settings, rop::IniValues(folder.Folder() + "DORORU.ini"))) {
        outcome = {true, "I6", last_fired, *unstable, outcome.fired, outcome.lives};
        return outcome;
      }
    }
    if (silent || ended.empty()) {
      outcome.violated = true;
      outcome.invariant = "I4";
      outcome.index = last_fired;
      if (silent) {
        outcome.text = "the station's life reported nothing for " + std::to_string(kSilenceLimitMs / 1000) + " s";
      } else if (WIFSIGNALED(status)) {
        outcome.text = "the station ended by signal " + std::to_string(WTERMSIG(status));
      } else {
        outcome.text = "the station ended with code " + std::to_string(WEXITSTATUS(status)) + " and no report";
      }
      return outcome;
    }
    if (ended == "END") {
      // A kept replay that no longer reaches its window tests nothing: it fails.
      for (std::size_t n = 0; n < plan.expects.size() && off.count("window") == 0; ++n) {
        if (reached.count(n) != 0) continue;
        outcome = {true, "window", last_fired, "the replay no longer reaches what it was kept for: \"" + plan.expects[n] + "\"",
                   outcome.fired, outcome.lives};
        return outcome;
      }
      if (off.count("I6") == 0) {
        if (const auto lost = rop::LostSetting(settings, rop::IniValues(folder.Folder() + "DORORU.ini"), plan, -1)) {
          outcome.violated = true;
          outcome.invariant = "I6";
          outcome.index = last_fired;
          outcome.text = *lost;
        }
      }
      return outcome;
    }
    // The next life starts after the action that ended this one (after the last action, a life
    // of no actions still checks that the station comes back).
    first = next_first + 1;
  }
}

bool FailsOnce(const Plan& plan, const std::set<std::string>& off, const std::string& invariant) {
  const Outcome outcome = PlayShift(plan, off, false);
  return outcome.violated && outcome.invariant == invariant;
}

// A shorter shift counts only when it breaks the same invariant twice in a row: a violation that
// depends on how the threads met once makes no reproducer.
bool FailsAlike(const Plan& plan, const std::set<std::string>& off, const std::string& invariant) {
  return FailsOnce(plan, off, invariant) && FailsOnce(plan, off, invariant);
}

// Drops actions while the same invariant still breaks: first the tail after the violation, then
// ever smaller runs of actions, within a budget of replays.
Plan Shorten(const Plan& plan, const Outcome& found, const std::set<std::string>& off, int budget) {
  Plan best = plan;
  if (found.index >= 0 && found.index + 1 < static_cast<int>(best.actions.size())) {
    Plan cut = best;
    cut.actions.resize(static_cast<std::size_t>(found.index) + 1);
    if (budget-- > 0 && FailsAlike(cut, off, found.invariant)) best = cut;
  }
  std::size_t chunk = std::max<std::size_t>(1, best.actions.size() / 2);
  while (budget > 0) {
    bool dropped = false;
    for (std::size_t at = 0; at < best.actions.size() && budget > 0;) {
      Plan candidate = best;
      const std::size_t end = std::min(best.actions.size(), at + chunk);
      candidate.actions.erase(candidate.actions.begin() + static_cast<std::ptrdiff_t>(at),
                              candidate.actions.begin() + static_cast<std::ptrdiff_t>(end));
      --budget;
      if (!candidate.actions.empty() && FailsAlike(candidate, off, found.invariant)) {
        best = candidate;
        dropped = true;
      } else {
        at += chunk;
      }
    }
    if (chunk == 1 && !dropped) break;
    if (!dropped) chunk = std::max<std::size_t>(1, chunk / 2);
  }
  return best;
}

std::string FileText(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The invariants and action kinds switched off, as the lives take them.
std::set<std::string> OffNames(const Options& options) {
  std::set<std::string> off = options.off_invariants;
  off.insert(options.off_kinds.begin(), options.off_kinds.end());
  return off;
}

// Reports a violation with its shortened reproducer, also written to a file.
void ReportViolation(const Plan& plan, const Outcome& outcome, const Options& options) {
  std::cout << "violation " << outcome.invariant << " (seed " << plan.seed << ", action " << outcome.index << " of "
            << plan.actions.size() << "): " << outcome.text << "\n";
  std::cout.flush();
  Plan shortest = Shorten(plan, outcome, OffNames(options), options.shrink_runs);
  // Without shortening (a quick look), the reproducer is not played again either.
  const int tries = options.shrink_runs > 0 ? 3 : 0;
  int again = 0;
  for (int i = 0; i < tries; ++i) again += FailsOnce(shortest, OffNames(options), outcome.invariant) ? 1 : 0;
  std::ostringstream text;
  text << "# " << outcome.invariant << ": " << outcome.text << "\n";
  text << "# shortened from " << plan.actions.size() << " actions; "
       << (tries > 0 ? "fails " + std::to_string(again) + " of 3 replays" : "not played again") << "\n";
  text << rop::ToText(shortest);
  const std::string path =
      options.out + "/random_operator_" + std::to_string(plan.seed) + "_" + outcome.invariant + ".txt";
  // The reproducer is the whole point of a violation: make its folder, and say so when it cannot be
  // kept (the text is printed below either way).
  std::error_code made;
  std::filesystem::create_directories(options.out, made);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text.str();
  out.close();
  if (!out) std::cout << "random operator: cannot write " << path << "\n";
  std::cout << "reproducer (" << shortest.actions.size() << " actions, " << path << "):\n" << text.str();
  std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
  // The operator's second station on a shift's tool folder is this program started again.
  if (argc > 1 && std::string(argv[1]) == rop::kSecondStationFlag) return rop::SecondStationMain(argc, argv);
  std::string error;
  const auto parsed = Parse(argc, argv, error);
  if (!parsed) {
    std::cerr << "random_operator: " << error << "\n" << Usage();
    return 2;
  }
  const Options& options = *parsed;
  // The processes a life starts (its second stations) become this program's children when the
  // life ends, so that the next life starts only after they have ended (see ReapLeftovers).
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<Plan> plans;
  if (options.replay) {
    bool ok = false;
    const std::string text = FileText(*options.replay, ok);
    if (!ok) {
      std::cerr << "random_operator: cannot read " << *options.replay << "\n";
      return 2;
    }
    const auto plan = rop::FromText(text, error);
    if (!plan) {
      std::cerr << "random_operator: " << *options.replay << ": " << error << "\n";
      return 2;
    }
    for (const std::string& name : plan->off) {
      if (kInvariants.count(name) == 0) {
        std::cerr << "random_operator: " << *options.replay << ": unknown invariant \"" << name << "\"\n";
        return 2;
      }
    }
    plans.push_back(*plan);
  }
  int sequences = 0;
  long long actions = 0;
  int violations = 0;
  const auto started = std::chrono::steady_clock::now();
  const int count = options.replay ? 1 : options.sequences;
  for (int k = 0; k < count; ++k) {
    const Plan plan = options.replay ? plans[0]
                                     : rop::Generate(options.seed + static_cast<std::uint64_t>(k), options.actions,
                                                     options.off_kinds);
    const Outcome outcome = PlayShift(plan, OffNames(options), options.verbose);
    ++sequences;
    actions += outcome.fired;
    if (options.verbose) {
      std::cerr << "seed " << plan.seed << ": " << outcome.fired << " actions in " << outcome.lives << " lives"
                << (outcome.violated ? ", violation " + outcome.invariant : "") << "\n";
    }
    if (!outcome.violated) continue;
    ++violations;
    ReportViolation(plan, outcome, options);
    if (options.first_only || outcome.invariant == options.stop_on) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cerr << "random operator: " << seconds << " s of real time\n";
  std::cout << "random operator: " << sequences << " sequences, " << actions << " actions, " << violations
            << " violations\n";
  return violations == 0 ? 0 : 1;
}
