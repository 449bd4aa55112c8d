/*
 * Exercises the INI text engine through its reads, writes, loads and saves. The engine is global
 * state holding separate texts for the kinds Main, Timing and Parameter, so the fixture resets it
 * around each test. One group of tests puts a text into memory with SetIniText, calls an operation
 * and compares the value read or the whole text from GetIniText; the other goes through real
 * files. Lines end in LF in memory and in CR LF once saved, so expected texts differ between the
 * groups. IniWriteString and IniWriteInt change only the main text until SaveIniBuffer stores it,
 * while IniWriteStringsToFile edits a file directly.
 */
#include "qxlib/config/ini_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/replace_fault.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Gives each test an empty engine and a folder of its own. The process id and the test name in the
// folder name keep test processes that run at the same time from sharing files.
class IniEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::ResetIniEngine();
    root_ = fs::temp_directory_path() / ("qx_ini_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that died before TearDown may have left a folder of this
    // name; its files must not reach the new test.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    qx::ResetIniEngine();
    fs::remove_all(root_);
  }
  std::string Path(const std::string& relative) const { return (root_ / relative).string(); }
  // An ofstream does not create folders and fails silently without them, so the parents are made
  // first. Binary mode keeps CR LF and zero bytes exactly as given.
  static void WriteFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // Returns the raw bytes so that line ends can be compared. A file that cannot be opened gives an
  // empty string, the same as an empty file.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path root_;
};

// The text is a std::string, not a char pointer, because one row holds a zero byte that would end
// a C string early.
struct IntCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  int expected;  // read with default 200
};

// Names match by exact case, and only the first section of a name is searched, up to the next
// header; an empty line does not end it. Within it the first matching key counts. An expected 200
// means the default came back, which happens for a missing key and also for an empty or blank
// value. A value that is present but does not start with a number gives 0 instead.
TEST_F(IniEngineTest, ReadIntTable) {
  // Digits are taken up to the first other character, so 12abc gives 12 and 0x10 gives 0. A long
  // run keeps its low 32 bits: 4294967298 is 2^32 + 2 and gives 2, while 4294967295 has all 32
  // bits set and gives -1 as a signed int.
  const IntCase cases[] = {
      {"plain", "[Setting]\nTimeOut=5\n", "Setting", "TimeOut", 5},
      {"CR LF lines", "[Setting]\r\nTimeOut=5\r\n", "Setting", "TimeOut", 5},
      {"last line without LF", "[Setting]\nTimeOut=5", "Setting", "TimeOut", 5},
      {"section name case differs", "[setting]\nTimeOut=5\n", "Setting", "TimeOut", 200},
      {"blank behind the header", "[Setting] \nTimeOut=5\n", "Setting", "TimeOut", 200},
      {"key case differs", "[Setting]\ntimeout=5\n", "Setting", "TimeOut", 200},
      {"blanks before the equals sign", "[A]\nChannel \t=4\n", "A", "Channel", 4},
      {"longer key first is not the key", "[A]\nChannelMode=2\nChannel=4\n", "A", "Channel", 4},
      {"longer key only", "[A]\nChannelMode=2\n", "A", "Channel", 200},
      {"numbered twin", "[A]\nTproBlock10=10\nTproBlock1=1\n", "A", "TproBlock1", 1},
      {"key line without equals sign", "[A]\nK\nK=3\n", "A", "K", 3},
      {"key only in the next section", "[A]\nX=1\n[B]\nK=2\n", "A", "K", 200},
      {"key behind an empty line of its section", "[A]\nX=1\n\nK=2\n[B]\n", "A", "K", 2},
      {"first of two sections", "[A]\nK=1\n[A]\nK=2\nY=3\n", "A", "K", 1},
      {"second section never read", "[A]\nK=1\n[A]\nY=3\n", "A", "Y", 200},
      {"first of two keys", "[A]\nK=1\nK=2\n", "A", "K", 1},
      {"no sections", "K=1\n", "A", "K", 200},
      {"empty value", "[A]\nK=\n", "A", "K", 200},
      {"digits then letters", "[A]\nK=12abc\n", "A", "K", 12},
      {"blanks around the equals sign", "[A]\nK = 5\n", "A", "K", 5},
      {"blanks and tabs around a negative value", "[A]\nK=\t -7 \t\n", "A", "K", -7},
      {"blank value", "[A]\nK=   \n", "A", "K", 200},
      {"plus sign", "[A]\nK=+5\n", "A", "K", 0},
      {"hex prefix", "[A]\nK=0x10\n", "A", "K", 0},
      {"negative", "[A]\nK=-7\n", "A", "K", -7},
      {"minus then letter", "[A]\nK=-a\n", "A", "K", 0},
      {"full 32 bits", "[A]\nK=4294967295\n", "A", "K", -1},
      {"overlong run keeps low 32 bits", "[A]\nK=4294967298\n", "A", "K", 2},
      {"binary bytes around", "\xff\xfe\0junk\n[A]\n\x01\x02=\x80\nK=9\n"s, "A", "K", 9},
      {"comment lines are plain lines", "[A]\n;K=1\n#K=2\nK=3\n", "A", "K", 3},
  };
  for (const auto& c : cases) {
    // The new text replaces the previous row's, so no row can find a key left by another.
    qx::SetIniText(IniText::Main, c.text);
    EXPECT_EQ(IniReadInt(c.section, c.key, 200), c.expected) << c.name;
  }
}

// One text is read both ways because the two reads treat the same value differently: text without
// a valid hex form is still a good string, but gives 0 as hex.
struct TextCase {
  const char* name;
  std::string text;
  std::string expected_string;  // default "dflt"
  std::uint32_t expected_hex;   // default 0xABCD
};

// The default is used just for a missing key. An empty value counts as present here and gives an
// empty string and 0, unlike the integer read, which falls back to its default. Hex needs a
// lower-case 0x in front, while its digits may have either case. The line splits at its first
// equals sign, so "K = a = b " gives "a = b".
TEST_F(IniEngineTest, ReadStringAndHexTable) {
  const TextCase cases[] = {
      {"missing key", "[A]\nX=1\n", "dflt", 0xABCD},
      {"empty value", "[A]\nK=\n", "", 0},
      {"hex with prefix", "[A]\nK=0x1E4B\n", "0x1E4B", 0x1E4B},
      {"hex lower case digits", "[A]\nK=0xdeadBEEF\n", "0xdeadBEEF", 0xDEADBEEF},
      {"hex without prefix", "[A]\nK=1E4B\n", "1E4B", 0},
      {"hex with upper-case X", "[A]\nK=0X1E4B\n", "0X1E4B", 0},
      {"prefix alone", "[A]\nK=0x\n", "0x", 0},
      {"blanks around the value dropped, inner ones kept", "[A]\nK = a = b \n", "a = b", 0},
      {"hex with blanks around", "[A]\nK =\t0x1E4B \r\n", "0x1E4B", 0x1E4B},
      {"CR inside the line dropped", "[A]\nK=ab\r\n", "ab", 0},
  };
  for (const auto& c : cases) {
    qx::SetIniText(IniText::Main, c.text);
    EXPECT_EQ(IniReadString("A", "K", "dflt"), c.expected_string) << c.name;
    EXPECT_EQ(IniReadHex("A", "K", 0xABCD), c.expected_hex) << c.name;
  }
}

// The buffer form returns the number of characters stored, without the terminator. With 6 bytes,
// the 8 characters of "abcdefgh" are cut to 5 and the last byte ends the string.
TEST_F(IniEngineTest, ReadStringIntoBufferTruncatesAndZeroFills) {
  qx::SetIniText(IniText::Main, "[A]\nK=abcdefgh\n");
  char buffer[6];
  // Filling with x first makes a missing terminator or an untouched byte visible.
  std::fill(std::begin(buffer), std::end(buffer), 'x');
  EXPECT_EQ(IniReadString("A", "K", "d", buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "abcde");
  std::fill(std::begin(buffer), std::end(buffer), 'x');
  EXPECT_EQ(IniReadString("A", "Missing", "de", buffer, sizeof buffer), 2);
  // Compares all six bytes instead of stopping at the terminator, which proves that the rest of
  // the buffer is cleared: two letters, then four zeros.
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("de\0\0\0\0", 6));
  // A size of 0 leaves no room even for a terminator, and a null buffer has no memory at all; both
  // give 0 whatever the key holds.
  EXPECT_EQ(IniReadString("A", "K", "d", buffer, 0), 0);
  EXPECT_EQ(IniReadString("A", "K", "d", nullptr, 8), 0);
}

// Reads must not depend on a fixed line or text size. Last stands behind a line of more than
// 100000 characters, so it is found only if that line is passed over as a whole.
TEST_F(IniEngineTest, LongLinesAndLargeTextsAreReadWhole) {
  std::string text = "[A]\n";
  for (int i = 0; i < 20000; ++i) text += "Filler" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  const std::string long_value(100000, 'v');
  text += "Long=" + long_value + "\nLast=77\n";
  // Guards the test itself: if the filler were shortened below this size, the checks would still
  // pass but no longer cover a large text.
  ASSERT_GT(text.size(), 163840u);
  qx::SetIniText(IniText::Parameter, text);
  EXPECT_EQ(IniReadInt("A", "Last", 0, IniText::Parameter), 77);
  EXPECT_EQ(IniReadString("A", "Long", "", IniText::Parameter), long_value);

  // The same text now goes through writes, one that replaces a line and one that adds a key. The
  // reads afterwards cover lines before, on and behind the long one, so a rewrite that cut the
  // text anywhere would show.
  qx::SetIniText(IniText::Main, text);
  IniWriteInt("A", "Last", 78);
  IniWriteInt("A", "New", 1);
  EXPECT_EQ(IniReadInt("A", "Filler19999", 0), 19999);
  EXPECT_EQ(IniReadString("A", "Long", ""), long_value);
  EXPECT_EQ(IniReadInt("A", "Last", 0), 78);
  EXPECT_EQ(IniReadInt("A", "New", 0), 1);
}

// A section is found by its header line alone, even when that is the last line and has no line
// feed. Each kind searches its own text; Parameter is still empty after the reset, so nothing is
// found there.
TEST_F(IniEngineTest, FindSection) {
  qx::SetIniText(IniText::Main, "[A]\nK=1\n[B]");
  qx::SetIniText(IniText::Timing, "[T]\n");
  EXPECT_TRUE(IniFindSection("A"));
  EXPECT_TRUE(IniFindSection("B"));
  EXPECT_FALSE(IniFindSection("K=1"));
  EXPECT_FALSE(IniFindSection("T"));
  EXPECT_TRUE(IniFindSection("T", IniText::Timing));
  EXPECT_FALSE(IniFindSection("A", IniText::Parameter));
}

// The whole resulting text is compared, so each row also checks that the lines around the written
// one stay as they were.
struct WriteCase {
  const char* name;
  std::string before;
  const char* section;
  const char* key;
  const char* value;
  std::string after;
};

// A write changes the first matching key in the first section of that name and rebuilds that line
// as key=value without blanks. A missing key goes behind the last non-empty line of its section,
// so the empty line that divides it from the next section stays a divider. A missing section is
// appended after one empty line, which is not doubled if the text already ends in one. After a
// write the text ends in LF.
TEST_F(IniEngineTest, WriteStringTable) {
  // For example "[A]\nX=1\n\n[B]\nY=2\n" with K=V for A becomes "[A]\nX=1\nK=V\n\n[B]\nY=2\n". The
  // value "a\nb\r" is stored as "ab", since a line break inside it would split the entry into two
  // lines.
  const WriteCase cases[] = {
      {"empty text", "", "S", "K", "V", "[S]\nK=V\n"},
      {"replace in place", "[A]\nX=1\nK=1\nY=2\n", "A", "K", "V", "[A]\nX=1\nK=V\nY=2\n"},
      {"whole key only", "[A]\nChannelMode=2\nChannel=4\n", "A", "Channel", "8", "[A]\nChannelMode=2\nChannel=8\n"},
      {"longer key stays, key added", "[A]\nChannelMode=2\n", "A", "Channel", "8", "[A]\nChannelMode=2\nChannel=8\n"},
      {"blanks before equals replaced", "[A]\nK = 1\n", "A", "K", "V", "[A]\nK=V\n"},
      {"missing section appended", "[A]\nX=1\n", "B", "K", "V", "[A]\nX=1\n\n[B]\nK=V\n"},
      {"missing section after trailing empty line", "[A]\nX=1\n\n", "B", "K", "V", "[A]\nX=1\n\n[B]\nK=V\n"},
      {"no sections at all", "K=1\n", "A", "K", "V", "K=1\n\n[A]\nK=V\n"},
      {"missing key ahead of the empty line", "[A]\nX=1\n\n[B]\nY=2\n", "A", "K", "V", "[A]\nX=1\nK=V\n\n[B]\nY=2\n"},
      {"missing key stays in its section", "[A]\nX=1\n[B]\nK=2\n", "A", "K", "V", "[A]\nX=1\nK=V\n[B]\nK=2\n"},
      {"key behind an empty line replaced", "[A]\nX=1\n\nK=1\n[B]\n", "A", "K", "V", "[A]\nX=1\n\nK=V\n[B]\n"},
      {"missing key in last section", "[A]\nX=1\n[B]\nY=2", "B", "K", "V", "[A]\nX=1\n[B]\nY=2\nK=V\n"},
      {"header as last line without LF", "[A]\nX=1\n[B]", "B", "K", "V", "[A]\nX=1\n[B]\nK=V\n"},
      {"last line without LF kept", "[A]\nX=1\nnote", "A", "Y", "V", "[A]\nX=1\nnote\nY=V\n"},
      {"CR LF becomes LF", "[A]\r\nX=1\r\n", "A", "X", "2", "[A]\nX=2\n"},
      {"first of two keys", "[A]\nK=1\nK=2\n", "A", "K", "V", "[A]\nK=V\nK=2\n"},
      {"first of two sections", "[A]\nK=1\n\n[A]\nK=2\n", "A", "K", "V", "[A]\nK=V\n\n[A]\nK=2\n"},
      {"comments kept", "; top\n[A]\n# note\nK=1\n", "A", "K", "V", "; top\n[A]\n# note\nK=V\n"},
      {"line breaks in value dropped", "[A]\nK=1\n", "A", "K", "a\nb\r", "[A]\nK=ab\n"},
      {"empty value", "[A]\nK=1\n", "A", "K", "", "[A]\nK=\n"},
      {"binary bytes kept", "[A]\n\xff\0\x01\nK=1\n"s, "A", "K", "V",
       "[A]\n\xff\0\x01\nK=V\n"s},
  };
  for (const auto& c : cases) {
    qx::SetIniText(IniText::Main, c.before);
    EXPECT_EQ(IniWriteString(c.section, c.key, c.value), 1) << c.name;
    EXPECT_EQ(qx::GetIniText(IniText::Main), c.after) << c.name;
  }
}

TEST_F(IniEngineTest, WriteIntAndRejectedNames) {
  IniWriteInt("A", "Neg", -12);
  // The smallest int is written as a subtraction because the literal 2147483648 does not fit an
  // int, so putting a minus before it would give a wider type.
  IniWriteInt("A", "Min", -2147483647 - 1);
  EXPECT_EQ(qx::GetIniText(IniText::Main), "[A]\nNeg=-12\nMin=-2147483648\n");
  EXPECT_EQ(IniReadInt("A", "Min", 0), -2147483647 - 1);
  // Names that would not read back are refused as an empty one is.
  EXPECT_EQ(IniWriteString("", "K", "V"), 0);
  EXPECT_EQ(IniWriteString("A", "", "V"), 0);
  // Stored as K=1=V, this line would split at its first equals sign and read back as key K with
  // the value 1=V.
  EXPECT_EQ(IniWriteString("A", "K=1", "V"), 0);
  EXPECT_EQ(IniWriteString("A", "[B]", "V"), 0);
  EXPECT_EQ(IniWriteString("A]", "K", "V"), 0);
  // A key line the reads take for a comment, or one that begins with a blank, is never found.
  WriteFile(Path("f.ini"), "[A]\r\nX=1\r\n");
  for (const char* key : {";K", "#K", " ;K", "\t#K", " K", "  "}) {
    EXPECT_EQ(IniWriteString("A", key, "V"), 0) << key;
    // The batch for files must refuse the same names as the single write. The byte comparison
    // after the loop shows that a refused write does not even convert the file's line ends.
    EXPECT_EQ(qx::IniWriteStringsToFile(Path("f.ini"), std::vector<qx::IniWrite>{{"A", key, "V"}}), 0) << key;
  }
  EXPECT_EQ(ReadFile(Path("f.ini")), "[A]\r\nX=1\r\n");
  EXPECT_EQ(qx::GetIniText(IniText::Main), "[A]\nNeg=-12\nMin=-2147483648\n");
}

TEST_F(IniEngineTest, BatchOfWritesGivesWhatTheWritesInTurnGive) {
  // The starts cover an empty text, a last line without LF, repeated sections and keys, several
  // empty lines in a row and a longer key with the same beginning; these are the cases where the
  // place of an insertion is easily got wrong.
  const std::string starts[] = {
      "",
      "[A]\nX=1\n\n[B]\nY=2",
      "; top\nK=0\n[A]\nK=1\n\nK=2\n[A]\nZ=3\n[C]\n",
      "[B]\n\n\n[A]\nChannelMode=2\n",
  };
  // The entries depend on each other: A/K comes twice and the later value must win, and D/M must
  // join the section that D/N created in the same batch. "K=" and "E]" are refused names placed
  // between good ones.
  const std::vector<qx::IniWrite> writes = {
      {"A", "K", "1"},  {"B", "Y", "two"}, {"D", "N", "new"},   {"A", "Channel", "8"}, {"A", "K", "again"},
      {"D", "M", "m"},  {"C", "Q", ""},    {"A", "K=", "no"},    {"E]", "K", "no"},     {"B", "W", "w"},
  };
  for (const std::string& start : starts) {
    qx::SetIniText(IniText::Main, start);
    for (const auto& w : writes) IniWriteString(w.section, w.key, w.value);
    // The expected text comes from the single writes, not from a literal, so the batch stays tied
    // to their rules if these change.
    const std::string in_turn = qx::GetIniText(IniText::Main);
    qx::SetIniText(IniText::Main, start);
    EXPECT_EQ(qx::IniWriteStrings(writes), 0) << start;  // two refused names, the rest written
    EXPECT_EQ(qx::GetIniText(IniText::Main), in_turn) << start;
  }
}

TEST_F(IniEngineTest, HandEditedFileReadsWhatTheUserMeant) {
  // Byte-order mark, blanks around "=" and values, CR LF or LF lines: the values as meant.
  for (const std::string eol : {"\r\n", "\n"}) {
    const std::string path = Path("hand.ini");
    // The mark stands directly before the first header. Unless the load drops it, that line would
    // not begin with a bracket and the whole section would be lost.
    WriteFile(path, "\xEF\xBB\xBF[Setting]" + eol + "TimeOut = 5" + eol + "Name =  demo line " + eol +
                        "Mask\t=\t0x00FF" + eol);
    ASSERT_EQ(LoadIniToBuffer(path), 1);
    EXPECT_TRUE(IniFindSection("Setting"));
    EXPECT_EQ(IniReadInt("Setting", "TimeOut", 0), 5);
    EXPECT_EQ(IniReadString("Setting", "Name", ""), "demo line");
    EXPECT_EQ(IniReadHex("Setting", "Mask", 0), 0xFFu);
    // A write keeps the system's own form, and the mark is not written back.
    IniWriteInt("Setting", "TimeOut", 6);
    ASSERT_EQ(SaveIniBuffer(path), 1);
    // Just the TimeOut line takes the plain key=value form. Name and Mask keep their blanks, even
    // the trailing one, and lines loaded with LF are saved with CR LF.
    EXPECT_EQ(ReadFile(path), "[Setting]\r\nTimeOut=6\r\nName =  demo line \r\nMask\t=\t0x00FF\r\n");
  }
}

TEST_F(IniEngineTest, WritesActOnTheMainTextOnly) {
  qx::SetIniText(IniText::Timing, "[T]\nK=1\n");
  // The write takes no kind. Main has no section T yet, so the write creates it there, and the
  // Timing text keeps its 1.
  IniWriteString("T", "K", "2");
  EXPECT_EQ(IniReadInt("T", "K", 0, IniText::Timing), 1);
  EXPECT_EQ(IniReadInt("T", "K", 0), 2);
}

TEST_F(IniEngineTest, EachKindReadsItsOwnLoadedTextWhateverThePath) {
  // Folder and file names that look like other kinds of file select nothing.
  const std::string main_path = Path("Paramount/TMC_tool/DORORU.ini");
  const std::string timing_path = Path("plain/timing.ini");
  const std::string para_path = Path("TMC.ini/other.ini");
  WriteFile(main_path, "[S]\nK=1\n");
  WriteFile(timing_path, "[S]\nK=2\n");
  WriteFile(para_path, "[S]\nK=3\n");
  // The three files use the same section and key with different values and are loaded before the
  // first read, so a load that overwrote another kind's text would show as a wrong number.
  ASSERT_EQ(LoadIniToBuffer(main_path), 1);
  ASSERT_TRUE(LoadTmcIniToBuffer(timing_path));
  ASSERT_TRUE(LoadParaIniToBuffer(para_path));
  EXPECT_EQ(IniReadInt("S", "K", 0), 1);
  EXPECT_EQ(IniReadInt("S", "K", 0, IniText::Timing), 2);
  EXPECT_EQ(IniReadInt("S", "K", 0, IniText::Parameter), 3);
  EXPECT_EQ(IniReadString("S", "K", "", IniText::Timing), "2");
  // The value 3 is present but lacks the 0x prefix, so the result is 0 and not the default 5.
  EXPECT_EQ(IniReadHex("S", "K", 5, IniText::Parameter), 0u);
}

TEST_F(IniEngineTest, UnreadableFilesAreReportedAndLeaveAnEmptyText) {
  // Each text starts with K=1. Getting the default later proves that a failed load clears the old
  // text, so settings from an earlier file cannot be mistaken for the new ones.
  qx::SetIniText(IniText::Main, "[S]\nK=1\n");
  qx::SetIniText(IniText::Timing, "[S]\nK=1\n");
  qx::SetIniText(IniText::Parameter, "[S]\nK=1\n");
  EXPECT_EQ(LoadIniToBuffer(Path("missing.ini")), 0);
  EXPECT_FALSE(LoadTmcIniToBuffer(Path("missing.ini")));
  EXPECT_FALSE(LoadParaIniToBuffer(root_.string()));  // a folder
  EXPECT_EQ(LoadIniToBuffer(""), 0);
  EXPECT_EQ(IniReadInt("S", "K", 7), 7);
  EXPECT_EQ(IniReadHex("S", "K", 0x12), 0x12u);
  EXPECT_EQ(IniReadInt("S", "K", 7, IniText::Timing), 7);
  EXPECT_EQ(IniReadInt("S", "K", 7, IniText::Parameter), 7);
}

TEST_F(IniEngineTest, SaveWritesCrLfAndRoundTrips) {
  const std::string path = Path("DORORU.ini");
  WriteFile(path, "[A]\r\nX=1\r\n\r\n[B]\nY=2");  // mixed line ends, no final line feed
  ASSERT_EQ(LoadIniToBuffer(path), 1);
  ASSERT_EQ(SaveIniBuffer(path), 1);  // saved without any write
  // A load and a save alone already even out the line ends and close the last line.
  EXPECT_EQ(ReadFile(path), "[A]\r\nX=1\r\n\r\n[B]\r\nY=2\r\n");
  IniWriteInt("B", "Z", 3);
  ASSERT_EQ(SaveIniBuffer(Path("copy.ini")), 1);
  EXPECT_EQ(ReadFile(Path("copy.ini")), "[A]\r\nX=1\r\n\r\n[B]\r\nY=2\r\nZ=3\r\n");
  ASSERT_EQ(LoadIniToBuffer(Path("copy.ini")), 1);
  EXPECT_EQ(qx::GetIniText(IniText::Main), "[A]\nX=1\n\n[B]\nY=2\nZ=3\n");
  EXPECT_EQ(TemporariesBeside(Path("copy.ini")), std::vector<std::string>{});
}

TEST_F(IniEngineTest, FailedSaveIsReportedAndKeepsTheOldFile) {
  const std::string path = Path("DORORU.ini");
  WriteFile(path, "[A]\r\nX=1\r\n");
  // Memory and disk hold different values for X, so a save that touched the file despite the fault
  // would be seen.
  qx::SetIniText(IniText::Main, "[A]\nX=2\n");
  {
    // The fault lasts as long as this object; the inner block ends it before the later saves,
    // which must fail for reasons of their own: a missing folder and an empty path.
    const ReplaceFaultOf fault(path);  // the temporary file cannot be created
    EXPECT_EQ(SaveIniBuffer(path), 0);
  }
  EXPECT_EQ(ReadFile(path), "[A]\r\nX=1\r\n");
  EXPECT_EQ(SaveIniBuffer(Path("no/such/folder/DORORU.ini")), 0);
  EXPECT_EQ(SaveIniBuffer(""), 0);
}

TEST_F(IniEngineTest, WritesToAFileReplaceOnlyTheirOwnLinesThere) {
  const std::string path = Path("DORORU.ini");
  qx::SetIniText(IniText::Main, "[Main]\nM=1\n");
  const std::vector<qx::IniWrite> writes = {{"DeviceSetting", "SerialNum", "0042"}, {"Setting", "Map_1", "3"}};
  struct Case {
    const char* file;
    // The null pointer is tested before the text is looked at, since reading its first character
    // would crash.
    const char* expected;  // "": the file is not rewritten; nullptr: only what reads back counts
  } cases[] = {
      // The keys are replaced where they stand; a missing key joins its section.
      {"[DeviceSetting]\r\nSNInputMode=1\r\nSerialNum = 0041\r\n\r\n[Setting]\r\nOther=x\r\n",
       "[DeviceSetting]\r\nSNInputMode=1\r\nSerialNum=0042\r\n\r\n[Setting]\r\nOther=x\r\nMap_1=3\r\n"},
      // A hand-edited header (a trailing blank): the counter lands where the reader finds it.
      {"[DeviceSetting] \nSerialNum=0041\n[Setting]\nMap_1=3\n", nullptr},
      // Nothing to change: the file keeps its bytes.
      {"[DeviceSetting]\nSerialNum=0042\n[Setting]\nMap_1=3\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(path, c.file);
    // In the second case the header with a trailing blank does not match, as in the read table, so
    // the old SerialNum below it does not count and the value must land under a proper header.
    ASSERT_EQ(qx::IniWriteStringsToFile(path, writes), 1);
    if (c.expected != nullptr) {
      EXPECT_EQ(ReadFile(path), *c.expected != '\0' ? std::string(c.expected) : std::string(c.file));
    }
    // What was written reads back by the same rules the settings load uses.
    ASSERT_EQ(LoadIniToBuffer(path), 1);
    // Read as a string because the leading zeros are part of the value; an integer read would give
    // 42.
    EXPECT_EQ(IniReadString("DeviceSetting", "SerialNum", ""), "0042");
    EXPECT_EQ(IniReadInt("Setting", "Map_1", 0), 3);
    // The load above replaced the main text, so it is put back for the next round and for the
    // check after the loop.
    qx::SetIniText(IniText::Main, "[Main]\nM=1\n");
  }
  EXPECT_EQ(qx::GetIniText(IniText::Main), "[Main]\nM=1\n");  // the main text is not involved

  // A file that cannot be read or replaced is left as it was.
  EXPECT_EQ(qx::IniWriteStringsToFile(Path("missing.ini"), writes), 0);
  EXPECT_FALSE(fs::exists(Path("missing.ini")));
  // The stored number differs from the one to be written. With equal values the file would not be
  // rewritten, and the fault would never be reached.
  WriteFile(path, "[DeviceSetting]\r\nSerialNum=0001\r\n");
  const ReplaceFaultOf fault(path, platform::ReplaceResult::CannotReplace);
  EXPECT_EQ(qx::IniWriteStringsToFile(path, writes), 0);
  EXPECT_EQ(ReadFile(path), "[DeviceSetting]\r\nSerialNum=0001\r\n");
}

}  // namespace
