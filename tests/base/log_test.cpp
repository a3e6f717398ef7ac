/*
 * Tests the logger by writing to a file in a temporary directory and comparing the text on disk,
 * mostly byte for byte. The fixture fixes both the time zone and the clock, so the time stamp is a
 * constant and whole lines can be spelled out. Around that core the tests cover level filtering,
 * rotation by size, file permissions, closing, the sink that receives a copy of the lines, the
 * caller prefix and use from several threads. Levels are numbers that grow with detail, and a line
 * passes when its level does not exceed the logger's.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_dir_helper.h"

namespace tessaro {
namespace {

// 2026-12-13 19:18:05 UTC.
const WallTime kStamp = WallTime(std::chrono::seconds(1797189485));

// Returns an empty string for a missing file as well as for an empty one, which is why tests about
// absent files ask the file system instead.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoggerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Time stamps are local time; pin the zone so the lines are byte-exact.
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; without it a zone cached earlier could still be used.
    tzset();
    path_ = dir_.path() + "/core.log";
  }

  LoggerPtr open(int level) {
    auto made = NewLogger(path_, level);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    LoggerPtr logger = *made;
    // Nothing advances this clock, so the lines a test writes all carry the same time.
    logger->SetClock(std::make_shared<ManualClock>(kStamp));
    return logger;
  }

  // Read while the logger is still open, so the comparisons also require that a line has reached
  // the file by the time the logging call returns.
  std::string contents() const { return readFile(path_); }

  TempDir dir_;
  std::string path_;
};

// One call to logAt and the line it must produce, without the newline, which the test adds.
struct LineCase {
  std::string name;
  int level;
  std::string category;
  std::string expected;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LogLineFormat : public LoggerFixture, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LogLineFormat, WritesTheLineByteForByte) {
  const LineCase& c = GetParam();
  // A threshold of 10 lets the made-up level 7 through as well as the named ones.
  LoggerPtr logger = open(10);
  logger->logAt(c.level, c.category, "Connected to %s:%d", "vpn.test", 443);
  EXPECT_EQ(contents(), c.expected + "\n");
}

// Level and category are each padded to five characters inside their brackets: "NET" becomes "[NET
// ]". Longer words such as "ROUTES" widen the column and are not cut, and a missing category drops
// its column altogether.
INSTANTIATE_TEST_SUITE_P(
    Logger, LogLineFormat,
    ::testing::ValuesIn(std::vector<LineCase>{
        {"InfoWithNetPadsBothColumns", LevelInfo, "NET", "[2026-12-13 19:18:05] [INFO ] [NET  ] Connected to vpn.test:443"},
        {"WarnWithoutCategoryHasThreeColumns", LevelWarn, "", "[2026-12-13 19:18:05] [WARN ] Connected to vpn.test:443"},
        {"ErrorFillsTheColumnExactly", LevelError, "SSTP", "[2026-12-13 19:18:05] [ERROR] [SSTP ] Connected to vpn.test:443"},
        {"DebugInConn", LevelDebug, "CONN", "[2026-12-13 19:18:05] [DEBUG] [CONN ] Connected to vpn.test:443"},
        {"TraceInData", LevelTrace, "DATA", "[2026-12-13 19:18:05] [TRACE] [DATA ] Connected to vpn.test:443"},
        {"InfoInPpp", LevelInfo, "PPP", "[2026-12-13 19:18:05] [INFO ] [PPP  ] Connected to vpn.test:443"},
        {"LongCategoryIsNotCut", LevelInfo, "ROUTES", "[2026-12-13 19:18:05] [INFO ] [ROUTES] Connected to vpn.test:443"},
        {"UnknownLevelIsNotCut", 7, "SYS", "[2026-12-13 19:18:05] [UNKNOWN] [SYS  ] Connected to vpn.test:443"},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(LoggerFixture, EachMethodWritesAtItsOwnLevelAndCategory) {
  LoggerPtr logger = open(LevelTrace);
  logger->Error("e %d", 1);
  logger->Warn("w");
  logger->Info("i");
  logger->Debug("d");
  logger->Trace("t");
  logger->ErrorWithCategory("TUN", "e");
  logger->WarnWithCategory("NET", "w");
  logger->InfoWithCategory("SYS", "i");
  logger->DebugWithCategory("PPP", "d");
  logger->TraceWithCategory("DATA", "t");
  // The five plain methods leave out the category column, while the WithCategory forms add it.
  const std::string p = "[2026-12-13 19:18:05] ";
  EXPECT_EQ(contents(), p + "[ERROR] e 1\n" + p + "[WARN ] w\n" + p + "[INFO ] i\n" + p + "[DEBUG] d\n" + p +
                            "[TRACE] t\n" + p + "[ERROR] [TUN  ] e\n" + p + "[WARN ] [NET  ] w\n" + p +
                            "[INFO ] [SYS  ] i\n" + p + "[DEBUG] [PPP  ] d\n" + p + "[TRACE] [DATA ] t\n");
}

TEST_F(LoggerFixture, LevelFiltersLinesAndANegativeLevelWritesNothing) {
  LoggerPtr logger = open(LevelInfo);
  logger->DebugWithCategory("NET", "hidden");
  logger->InfoWithCategory("NET", "shown");
  EXPECT_EQ(contents(), "[2026-12-13 19:18:05] [INFO ] [NET  ] shown\n");

  // Filters out even errors, and GetLevel gives the value back as set, without clamping it.
  logger->SetLevel(-1);
  EXPECT_EQ(logger->GetLevel(), -1);
  logger->Error("not even errors");
  EXPECT_EQ(contents(), "[2026-12-13 19:18:05] [INFO ] [NET  ] shown\n");

  logger->SetLevel(LevelDebug);
  logger->Debug("now shown");
  // Searches instead of comparing, since the file still holds the line from before the level
  // changes.
  EXPECT_NE(contents().find("[DEBUG] now shown\n"), std::string::npos);
}

TEST_F(LoggerFixture, OpeningAnExistingFileAppendsAfterItsContent) {
  {
    // The inner scope closes the stream, so its text is on disk before the logger opens the file.
    std::ofstream out(path_);
    out << "earlier line\n";
  }
  LoggerPtr logger = open(LevelInfo);
  logger->Info("later");
  EXPECT_EQ(contents(), "earlier line\n[2026-12-13 19:18:05] [INFO ] later\n");
}

// Lines of exactly 40 bytes: "[2026-12-13 19:18:05] [INFO ] line 0001\n".
std::string numberedLines(int from, int to) {
  std::string out;
  // Both ends are included. The four-digit number keeps lines at 40 bytes up to 9999, and the
  // rotation tests count on that length.
  for (int i = from; i <= to; ++i) out += Sprintf("[2026-12-13 19:18:05] [INFO ] line %04d\n", i);
  return out;
}

TEST_F(LoggerFixture, AFullFileMovesToItsOlderNamesAndTheOldestIsDropped) {
  // The limits are 400 bytes per file and two older files besides the current one.
  auto made = NewLogger(path_, LevelInfo, LogRotation{400, 2});
  ASSERT_TRUE(made);
  (*made)->SetClock(std::make_shared<ManualClock>(kStamp));
  for (int i = 1; i <= 100; ++i) (*made)->Info("line %04d", i);
  // Ten whole lines fit in 400 bytes; the eleventh starts a new file.
  EXPECT_EQ(contents(), numberedLines(91, 100));
  EXPECT_EQ(readFile(path_ + ".1"), numberedLines(81, 90));
  EXPECT_EQ(readFile(path_ + ".2"), numberedLines(71, 80));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".3"));
  struct stat st {};
  ASSERT_EQ(stat((path_ + ".2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "old files stay private";
}

TEST_F(LoggerFixture, AFileAlreadyOverTheLimitIsMovedAsideBeforeTheFirstLine) {
  {
    std::ofstream out(path_);
    out << std::string(500, 'x') << "\n";
  }
  // The existing content is 501 bytes against a limit of 400. It moves as one piece, so an older
  // file can be larger than the limit.
  auto made = NewLogger(path_, LevelInfo, LogRotation{400, 1});
  ASSERT_TRUE(made);
  (*made)->SetClock(std::make_shared<ManualClock>(kStamp));
  (*made)->Info("line %04d", 1);
  EXPECT_EQ(contents(), numberedLines(1, 1));
  EXPECT_EQ(readFile(path_ + ".1"), std::string(500, 'x') + "\n");

  // Without old files to keep, the file is emptied in place instead.
  auto none = NewLogger(dir_.path() + "/single.log", LevelInfo, LogRotation{80, 0});
  ASSERT_TRUE(none);
  (*none)->SetClock(std::make_shared<ManualClock>(kStamp));
  for (int i = 1; i <= 3; ++i) (*none)->Info("line %04d", i);
  EXPECT_EQ(readFile(dir_.path() + "/single.log"), numberedLines(3, 3));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/single.log.1"));
}

TEST_F(LoggerFixture, ANewLogFileIsPrivateToItsOwnerWhateverTheUmask) {
  // With no umask bits set, the mode can only come from the logger. The umask belongs to the whole
  // process, so it is put back right after the open, before an assertion could leave the test.
  mode_t old = umask(0);
  LoggerPtr logger = open(LevelInfo);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerFixture, AFileThatCannotBeOpenedFailsWithTheTranslatedText) {
  std::string missing = dir_.path() + "/no/such/dir/core.log";
  auto made = NewLogger(missing, LevelInfo);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(),
            "无法打开日志文件 " + missing + ": open " + missing + ": no such file or directory");
  // The system error number survives the wrapping, so callers can test it without parsing the
  // translated text.
  EXPECT_EQ(made.error().errnum(), ENOENT);
}

TEST_F(LoggerFixture, CloseDropsLaterLinesButKeepsTheSink) {
  LoggerPtr logger = open(LevelInfo);
  std::vector<std::string> seen;
  // Counts what the sink receives: Close ends writing to the file only, so "after" still arrives
  // here and the count is 2.
  logger->SetSink([&](const std::string&, const std::string& line, const BilingualText&) { seen.push_back(line); });
  logger->Info("before");
  logger->Close();
  logger->Info("after");
  logger->Close();  // twice is harmless
  EXPECT_EQ(contents(), "[2026-12-13 19:18:05] [INFO ] before\n");
  EXPECT_EQ(seen.size(), 2u);
}

TEST(LoggerStdout, ClosingAStandardOutputLoggerLeavesStandardOutputOpen) {
  auto made = NewLogger("", LevelInfo);
  ASSERT_TRUE(made.has_value());
  (*made)->Close();
  // F_GETFD fails with -1 on a closed descriptor, so any other result means descriptor 1 is still
  // open.
  EXPECT_NE(fcntl(1, F_GETFD), -1);
}

// A message logged at a level and the level word the sink must be given for it.
struct SinkCase {
  std::string name;
  int level;
  std::string message;
  std::string word;
};

void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

class LogSinkWord : public LoggerFixture, public ::testing::WithParamInterface<SinkCase> {};

TEST_P(LogSinkWord, ReceivesTheWrittenLineWithItsLevelWord) {
  const SinkCase& c = GetParam();
  LoggerPtr logger = open(LevelTrace);
  std::string word, line;
  logger->SetSink([&](const std::string& w, const std::string& l, const BilingualText&) {
    word = w;
    line = l;
  });
  // The message goes in as an argument and not as the format, so a percent sign in it would not be
  // interpreted.
  logger->logAt(c.level, "NET", "%s", c.message);
  EXPECT_EQ(word, c.word);
  // The sink gets the same line as the file but without the newline.
  EXPECT_EQ(line + "\n", contents());
}

// The word follows the text of the line as well as its level: an info message containing "[ERROR
// 5]" is announced as "error", although the file still says INFO. The match needs the bracket and
// capital letters, so "[error]" changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Logger, LogSinkWord,
    ::testing::ValuesIn(std::vector<SinkCase>{
        {"Error", LevelError, "x", "error"},
        {"Warn", LevelWarn, "x", "warn"},
        {"Info", LevelInfo, "x", "info"},
        {"Debug", LevelDebug, "x", "debug"},
        {"Trace", LevelTrace, "x", "trace"},
        {"InfoMentioningBracketErrorCountsAsError", LevelInfo, "peer said [ERROR 5]", "error"},
        {"DebugMentioningBracketWarnCountsAsWarn", LevelDebug, "seen [WARN]", "warn"},
        {"LowerCaseWordDoesNotCount", LevelInfo, "seen [error]", "info"},
    }),
    [](const auto& info) { return info.param.name; });

// The file gets the line in the writer's language; the sink gets it as
// well in each language of the window, with the same time, level and
// category, so a window can show it in its own.
TEST_F(LoggerFixture, ABilingualLineReachesTheSinkInEachLanguageAndTheFileInItsOwn) {
  LoggerPtr logger = open(LevelInfo);
  std::vector<std::pair<std::string, BilingualText>> seen;
  logger->SetSink([&](const std::string&, const std::string& line, const BilingualText& lines) {
    // Copies both values, because the references are not known to outlive the call.
    seen.emplace_back(line, lines);
  });
  logger->logBilingual(LevelError, "PPP", "PPP协商失败: x", BilingualText{"PPP negotiation failed: x", "PPP协商失败: x"});
  logger->logBilingual(LevelInfo, "", "plain", BilingualText{});
  // Filtered lines are kept from the sink too, so only two entries are expected below.
  logger->logBilingual(LevelDebug, "NET", "below the level", BilingualText{"a", "b"});
  EXPECT_EQ(contents(), "[2026-12-13 19:18:05] [ERROR] [PPP  ] PPP协商失败: x\n[2026-12-13 19:18:05] [INFO ] plain\n");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "[2026-12-13 19:18:05] [ERROR] [PPP  ] PPP协商失败: x");
  // The stamp, level and category are put in front of each translation, so either one is a
  // complete line by itself.
  EXPECT_EQ(seen[0].second, (BilingualText{"[2026-12-13 19:18:05] [ERROR] [PPP  ] PPP negotiation failed: x",
                                           "[2026-12-13 19:18:05] [ERROR] [PPP  ] PPP协商失败: x"}));
  EXPECT_TRUE(seen[1].second.empty()) << "a line without catalogue words reads the same in both";
  EXPECT_TRUE(logger->hasSink());
  logger->SetSink(nullptr);
  EXPECT_FALSE(logger->hasSink());
}

TEST_F(LoggerFixture, TheSinkRunsOutsideTheLoggersLocksSoItMayLogAndReplaceItself) {
  LoggerPtr logger = open(LevelInfo);
  int calls = 0;
  logger->SetSink([&](const std::string&, const std::string&, const BilingualText&) {
    // Only the first call logs again, since otherwise each nested line would call the sink without
    // end. "first" makes call 1, "from the sink" makes call 2, and after the removal "after
    // removal" makes none, while the file gets all three. A plain mutex held during the call would
    // deadlock at the nested Info.
    if (++calls == 1) {
      logger->Info("from the sink");
      logger->SetSink(nullptr);
    }
  });
  logger->Info("first");
  logger->Info("after removal");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(contents(), "[2026-12-13 19:18:05] [INFO ] first\n[2026-12-13 19:18:05] [INFO ] from the sink\n"
                        "[2026-12-13 19:18:05] [INFO ] after removal\n");
}

void reportFromHelper(Logger& logger, int& line) {
  // Records the line of the LogFunc call, so that call must stay directly below; even a comment
  // between the two would make the expected number wrong.
  line = __LINE__ + 1;
  logger.LogFunc("state %s", "ok");
}

TEST_F(LoggerFixture, LogFuncPrefixesTheCallersPositionAtDebugInSys) {
  LoggerPtr logger = open(LevelDebug);
  int line = 0;
  reportFromHelper(*logger, line);
  EXPECT_EQ(contents(), "[2026-12-13 19:18:05] [DEBUG] [SYS  ] [log_test.cpp:" + std::to_string(line) +
                            " reportFromHelper] state ok\n");

  logger->SetLevel(LevelInfo);
  reportFromHelper(*logger, line);
  // Looks for a second "state ok" starting one character past the first. Finding none shows that
  // the second call was filtered out.
  EXPECT_EQ(contents().find("state ok", contents().find("state ok") + 1), std::string::npos);
}

TEST(LoggerCallerPrefix, KeepsTheBareFileAndFunctionName) {
  EXPECT_EQ(Logger::callerPrefix(std::source_location::current()).rfind("[log_test.cpp:", 0), 0u);
  // A member function has a qualified name and a parameter list in its source location; the prefix
  // must reduce that to "here".
  struct Probe {
    static std::string here() { return Logger::callerPrefix(std::source_location::current()); }
  };
  EXPECT_NE(Probe::here().find(" here] "), std::string::npos) << Probe::here();
  EXPECT_EQ(Logger::callerPrefix(std::source_location()), "");  // unknown caller: no prefix
  // A lambda has no useful name of its own, so the prefix must show the enclosing function, which
  // for a GoogleTest body is TestBody.
  auto lambda = [] { return Logger::callerPrefix(std::source_location::current()); };
  EXPECT_NE(lambda().find(" TestBody] "), std::string::npos) << lambda();
}

TEST_F(LoggerFixture, LinesFromManyThreadsNeverInterleave) {
  LoggerPtr logger = open(LevelInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The 100 extra characters make the lines long, which gives a write done in pieces more
      // chance to be split by another thread.
      for (int i = 0; i < 200; ++i) logger->InfoWithCategory("DATA", "thread %d line %d %s", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(contents());
  std::regex shape(R"(\[2026-12-13 19:18:05\] \[INFO \] \[DATA \] thread \d line \d+ x{100})");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // regex_match must cover the whole line, so a fragment of another line at either end fails it.
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
    ++count;
  }
  // 8 threads with 200 lines each; the count catches lost lines, which the pattern alone would
  // miss.
  EXPECT_EQ(count, 1600);
}

TEST(LoggerGlobal, ConcurrentFirstCallsShareOneLoggerAtInfoOnStandardOutput) {
  std::vector<LoggerPtr> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size beforehand and each thread writes only its own element, so the
  // test needs no lock. The threads race for the first call, and equal pointers show that a single
  // logger came out of it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = globalLogger(); });
  for (auto& t : threads) t.join();
  for (const auto& l : seen) EXPECT_EQ(l.get(), seen[0].get());
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0]->GetLevel(), LevelInfo);
}

}  // namespace
}  // namespace tessaro
