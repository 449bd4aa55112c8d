// The udev rules of tools/udev, read the way udev reads them: every line is checked for the rule
// syntax, and the rules are run against made-up devices to show what they set on the bridged
// disks, the bridges and the board, and that they leave every other device alone. The rules are
// copied as they stand into a station's /etc/udev/rules.d and into the QEMU check's guest.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path RulesFolder() { return fs::path(QX_TEST_DATA_DIR).parent_path().parent_path().parent_path() / "tools/udev"; }

struct Key {
  std::string name;  // "SUBSYSTEM", "ATTRS{idVendor}", ...
  std::string op;
  std::string value;
};
using Rule = std::vector<Key>;

// The rules of one file; a line that is not a rule fails the test with its file and number.
std::vector<Rule> ReadRules(const fs::path& file) {
  static const std::set<std::string> kKeys = {"ACTION", "SUBSYSTEM", "KERNEL", "ENV",   "ATTR",
                                              "ATTRS",  "TEST",      "OPTIONS", "GROUP", "MODE",
                                              "SYMLINK", "IMPORT"};
  static const std::regex kPair(R"re(^\s*([A-Z]+)(\{[A-Za-z0-9_/]+\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
  std::ifstream in(file);
  std::vector<Rule> rules;
  std::string line, pending;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1);
      continue;
    }
    std::string text = pending + line;
    pending.clear();
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '#') continue;
    Rule rule;
    std::smatch match;
    while (text.find_first_not_of(" \t") != std::string::npos) {
      if (!std::regex_search(text, match, kPair)) {
        ADD_FAILURE() << file.filename() << ":" << number << " is no udev rule near: " << text;
        return {};
      }
      EXPECT_TRUE(kKeys.count(match[1])) << file.filename() << ":" << number << " unknown key " << match[1];
      rule.push_back({match[1].str() + match[2].str(), match[3], match[4]});
      text = match.suffix();
    }
    rules.push_back(rule);
  }
  EXPECT_TRUE(pending.empty()) << file.filename() << " ends inside a continued line";
  return rules;
}

// A device as udev sees it while it runs an event: its keys ("ACTION", "ATTRS{idVendor}", ...)
// and the attribute files it has.
struct Device {
  std::map<std::string, std::string> keys;
  std::set<std::string> files;
};

// What the rules set on a device: the ENV and ATTR assignments and the OPTIONS, in rule order.
struct Outcome {
  std::map<std::string, std::string> set;
  std::vector<std::string> options;
};

bool Matches(const std::string& pattern, const std::string& value) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t bar = pattern.find('|', at);
    const std::string one = pattern.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
    if (::fnmatch(one.c_str(), value.c_str(), 0) == 0) return true;
    if (bar == std::string::npos) return false;
    at = bar + 1;
  }
}

Outcome Apply(const std::vector<Rule>& rules, const Device& device) {
  Outcome outcome;
  for (const Rule& rule : rules) {
    bool match = true;
    for (const Key& key : rule) {
      if (key.op != "==" && key.op != "!=") continue;
      const bool equal = key.name == "TEST" ? device.files.count(key.value) != 0
                                            : Matches(key.value, device.keys.count(key.name) ? device.keys.at(key.name) : "");
      match = match && equal == (key.op == "==");
    }
    if (!match) continue;
    for (const Key& key : rule) {
      if (key.op == "==" || key.op == "!=") continue;
      if (key.name == "OPTIONS") {
        outcome.options.push_back(key.value);
      } else {
        outcome.set[key.name] = key.value;
      }
    }
  }
  return outcome;
}

std::vector<fs::path> RuleFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(RulesFolder())) {
    if (entry.path().extension() == ".rules") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(UdevRules, EveryLineIsARuleAndTheFilesSortWhereTheyAct) {
  const std::vector<fs::path> files = RuleFiles();
  ASSERT_GE(files.size(), 2u) << RulesFolder();
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::vector<Rule> rules = ReadRules(file);
    EXPECT_FALSE(rules.empty());
    for (const Rule& rule : rules) {
      for (const Key& key : rule) {
        // A watch taken back only counts after 60-block.rules sets it, and the flag only before
        // 60-persistent-storage.rules reads it (udev runs all files in name order).
        if (key.name == "OPTIONS" && key.value == "nowatch") {
          EXPECT_GT(file.filename().string(), "60-block.rules");
        }
        if (key.name == "ENV{UDEV_DISABLE_PERSISTENT_STORAGE_RULES_FLAG}") {
          EXPECT_LT(file.filename().string(), "60-persistent-storage.rules");
        }
      }
    }
  }
}

TEST(UdevRules, BridgedDisksAreLeftToTheStationAndBridgesAndBoardStayAwake) {
  std::vector<Rule> rules;
  for (const fs::path& file : RuleFiles()) {
    const std::vector<Rule> more = ReadRules(file);
    rules.insert(rules.end(), more.begin(), more.end());
  }
  // A disk's DISKSEQ comes with its event; a partition's as the rules import it from the disk.
  auto disk = [](const char* action, const char* kernel, const char* vendor, const char* product) {
    Device d;
    d.keys = {{"ACTION", action},
              {"SUBSYSTEM", "block"},
              {"KERNEL", kernel},
              {"ENV{DEVTYPE}", std::isdigit(static_cast<unsigned char>(std::string(kernel).back())) ? "partition" : "disk"},
              {"ENV{DISKSEQ}", "17"},
              {"ATTRS{idVendor}", vendor},
              {"ATTRS{idProduct}", product}};
    return d;
  };
  auto usb = [](const char* vendor, const char* product) {
    Device d;
    d.keys = {{"ACTION", "add"},
              {"SUBSYSTEM", "usb"},
              {"ENV{DEVTYPE}", "usb_device"},
              {"ATTR{idVendor}", vendor},
              {"ATTR{idProduct}", product}};
    d.files = {"power/control"};
    return d;
  };
  const std::map<std::string, std::string> kLeftAlone = {{"ENV{UDEV_DISABLE_PERSISTENT_STORAGE_RULES_FLAG}", "1"},
                                                         {"ENV{UDISKS_IGNORE}", "1"}};
  std::map<std::string, std::string> kLeftAloneDisk = kLeftAlone;
  kLeftAloneDisk["SYMLINK"] = "disk/by-diskseq/$env{DISKSEQ}";
  std::map<std::string, std::string> kLeftAlonePartition = kLeftAlone;
  kLeftAlonePartition["IMPORT{parent}"] = "DISKSEQ";
  kLeftAlonePartition["SYMLINK"] = "disk/by-diskseq/$env{DISKSEQ}-part%n";
  const std::map<std::string, std::string> kAwake = {{"ATTR{power/control}", "on"}};
  const struct {
    const char* what;
    Device device;
    std::map<std::string, std::string> set;
    bool nowatch;
  } cases[] = {
      {"JMicron disk", disk("add", "sdb", "152d", "0583"), kLeftAloneDisk, true},
      {"ASMedia disk on change", disk("change", "sdc", "174c", "2362"), kLeftAloneDisk, true},
      {"partition of a JMicron disk", disk("add", "sdb1", "152d", "0583"), kLeftAlonePartition, true},
      {"partition of an ASMedia disk", disk("add", "sdc2", "174c", "2362"), kLeftAlonePartition, true},
      {"removed JMicron disk", disk("remove", "sdb", "152d", "0583"), {}, false},
      {"another maker's USB disk", disk("add", "sdd", "0781", "5583"), {}, false},
      {"another JMicron product", disk("add", "sde", "152d", "0578"), {}, false},
      {"JMicron bridge", usb("152d", "0583"), kAwake, false},
      {"ASMedia bridge", usb("174c", "2362"), kAwake, false},
      {"power board", usb("0483", "5750"), kAwake, false},
      {"a keyboard", usb("046d", "c31c"), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = Apply(rules, c.device);
    EXPECT_EQ(outcome.set, c.set);
    // 60-block.rules' watch stands unless a later option takes it back.
    const bool watched = std::find(outcome.options.rbegin(), outcome.options.rend(), "nowatch") == outcome.options.rend();
    EXPECT_EQ(!watched, c.nowatch);
  }
}

}  // namespace
