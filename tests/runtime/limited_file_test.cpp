/*
 * Checks reads that are bounded by a size and the reports made about files that cannot be used.
 * MemoryFile turns chosen bytes into a descriptor for the raw and JSON readers, while the named
 * reader gets a real file because its messages start with the path. A read yields the whole
 * content or an error, whose sentinel or errno is checked next to its text. The last two tests
 * work on files and directories in a temporary directory, covering wrong modes and links and the
 * copies set aside by keepUnreadableFile.
 */
#include "runtime/limited_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/test_dir_helper.h"
#include "runtime/regular_file.h"

namespace tessaro {
namespace {

// An open file holding `content`, read from its start.
class MemoryFile {
 public:
  // The descriptor has one offset for writing and reading, so it is set back to 0 after the loop;
  // without that a reader would start at the end and find nothing.
  explicit MemoryFile(const std::string& content) : fd_(::memfd_create("limited-file-test", MFD_CLOEXEC)) {
    for (size_t done = 0; done < content.size();) {
      // A write may take fewer bytes than it was given, so each round goes on from what is already
      // done.
      ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~MemoryFile() { ::close(fd_); }
  // Lent, not handed over: the destructor closes it, so the MemoryFile has to outlive the read and
  // the caller must not close it.
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct LimitRow {
  const char* name;
  std::string content;
  size_t limit;
  const char* refusal;  // "" when the whole file is read
};

void PrintTo(const LimitRow& r, std::ostream* os) { *os << r.name; }

class LimitedFile : public ::testing::TestWithParam<LimitRow> {};

TEST_P(LimitedFile, ReadsTheWholeFileOrRefusesItNeverACut) {
  const LimitRow& row = GetParam();
  MemoryFile file(row.content);
  auto read = readLimitedFile(file.fd(), row.limit);
  if (*row.refusal == '\0') {
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, row.content);
    return;
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), row.refusal);
  // The text holds the limit and so varies from row to row; the sentinel is what a caller can test
  // for.
  EXPECT_TRUE(errorIs(read.error(), ErrFileTooLarge));
}

// The limit is inclusive: 16 bytes pass a limit of 16 and 17 do not. A reader therefore has to
// find out whether another byte follows the last one allowed, or it would return a cut file as if
// it were whole.
INSTANTIATE_TEST_SUITE_P(
    Table, LimitedFile,
    ::testing::Values(LimitRow{"Empty", "", 16, ""}, LimitRow{"BelowTheLimit", "abc", 16, ""},
                      LimitRow{"AtTheLimit", std::string(16, 'x'), 16, ""},
                      LimitRow{"OneByteOver", std::string(17, 'x'), 16, "file exceeds 16 bytes"},
                      // Past the first buffers the reader grows into.
                      LimitRow{"LargeAtTheLimit", std::string(300000, 'y'), 300000, ""},
                      LimitRow{"LargeOneByteOver", std::string(300001, 'y'), 300000, "file exceeds 300000 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LimitedFileRead, AFileThatNeverEndsIsRefusedAtItsLimit) {
  // This device never reports an end and has no useful size to ask for beforehand, so counting the
  // bytes while reading is what stops the read.
  const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  auto read = readLimitedFile(zero, 1 << 20);
  ::close(zero);
  ASSERT_FALSE(read);
  EXPECT_TRUE(errorIs(read.error(), ErrFileTooLarge));
}

TEST(LimitedFileRead, AReadErrorKeepsItsErrno) {
  // Opening a directory for reading succeeds; it is the read that fails, with EISDIR. That number
  // has to reach the caller unchanged.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto read = readLimitedFile(dir, 16);
  ::close(dir);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().errnum(), EISDIR);
}

TEST(LimitedFileRead, ACallersBufferTakesAtMostItsSize) {
  uint8_t key[4] = {};
  MemoryFile exact("\x01\x02\x03\x04");
  // The limit is the size of the array itself, 4 bytes here. The result is the number of bytes
  // read, and a shorter file is no error, so a caller needing a full key has to compare the count.
  auto got = readLimitedFileInto(exact.fd(), key);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(key[3], 4);
  MemoryFile shorter("\x01\x02");
  EXPECT_EQ(readLimitedFileInto(shorter.fd(), key).value_or(0), 2u);
  MemoryFile longer("\x01\x02\x03\x04\x05");
  auto refused = readLimitedFileInto(longer.fd(), key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "file exceeds 4 bytes");
}

struct JsonRow {
  const char* name;
  std::string content;
  const char* refusal;  // "" when the value is read
  // Whether the refusal must also carry ErrJsonTrailingData. It is checked in both directions, so
  // the other refused rows prove that the sentinel is absent.
  bool trailing = false;
};

void PrintTo(const JsonRow& r, std::ostream* os) { *os << r.name; }

class LimitedJsonFile : public ::testing::TestWithParam<JsonRow> {};

// A hostile file of a few kilobytes, 10,000 levels deep, is refused before
// anything is built from it: no reader walks, copies or frees it.
TEST_P(LimitedJsonFile, RefusesWhatBreaksTheLimitsBeforeBuildingIt) {
  const JsonRow& row = GetParam();
  MemoryFile file(row.content);
  auto value = readLimitedJsonFile(file.fd(), JsonLimits{.maxBytes = 64 * 1024, .maxDepth = 32});
  if (*row.refusal == '\0') {
    EXPECT_TRUE(value) << value.error().message();
    return;
  }
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), row.refusal);
  EXPECT_EQ(errorIs(value.error(), ErrJsonTrailingData), row.trailing);
}

// The object around the arrays counts as a level, so 31 arrays inside it reach the limit of 32.
// The ten thousand levels take about 20 KB, well under the 65536 bytes allowed, so depth is what
// refuses them. Blanks after a complete value are legal JSON but still count: "{}" and 65536
// blanks make 65538 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, LimitedJsonFile,
    ::testing::Values(JsonRow{"AtTheDepth", "{\"entries\":" + nested(31) + "}", ""},
                      JsonRow{"TenThousandDeep", "{\"entries\":" + nested(10000) + "}",
                              "json: nesting exceeds depth 32"},
                      JsonRow{"OverTheSize", "{\"a\":\"" + std::string(64 * 1024, 'x') + "\"}",
                              "json: input exceeds 65536 bytes"},
                      JsonRow{"ValueThenBlanksPastTheSize", "{}" + std::string(64 * 1024, ' '),
                              "json: input exceeds 65536 bytes"},
                      JsonRow{"SecondValue", "{}{}", "invalid character '{' after top-level value", true},
                      JsonRow{"Torn", "{\"entries\":[", "unexpected end of JSON input"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultRow {
  const char* name;
  std::string content;
  // What the refusal says after the file's path.
  std::string fault;
};

void PrintTo(const FaultRow& r, std::ostream* os) { *os << r.name; }

class NamedJsonFile : public ::testing::TestWithParam<FaultRow> {};

// Whoever finds a file refused learns which file and what is wrong with it:
// a torn write, a stray NUL, bytes of another encoding, a second value are
// each told apart, at the offset where they stand; the parser's own text
// follows, and its sentinels stay in the chain.
TEST_P(NamedJsonFile, NamesTheFileAndWhatIsWrongWithIt) {
  const FaultRow& row = GetParam();
  TempDir dir;
  const std::string path = dir.path() + "/state.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(path, std::ios::binary) << row.content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto value = readNamedJsonFile(fd, path, JsonLimits{.maxBytes = 64, .maxDepth = 4});
  ::close(fd);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), path + " " + row.fault);
  // The expected text tells which rows must carry a sentinel; for all the others these two lines
  // demand that it is missing.
  EXPECT_EQ(errorIs(value.error(), ErrJsonTrailingData), row.fault.starts_with("holds more than one"));
  EXPECT_EQ(errorIs(value.error(), ErrFileTooLarge), row.fault.starts_with("holds 65 bytes"));
}

// Offsets count bytes from 0. In the Latin-1 row {"a":"caf takes up offsets 0 to 8, so the stray
// byte is at 9, although the parser's own text complains about the '!' behind it. A lone lead byte
// at the very end counts as a cut file, not as a wrong encoding. The NUL row gives its length, 11,
// because the literal would otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, NamedJsonFile,
    ::testing::Values(
        FaultRow{"Empty", "", "is empty"},
        FaultRow{"OnlyBlanks", " \n\t", "holds only white space"},
        FaultRow{"CutInAValue", "{\"a\":[1,", "is cut short after 8 bytes: unexpected end of JSON input"},
        FaultRow{"CutInACharacter", "{\"a\":\"\xC3", "is cut short after 7 bytes: unexpected end of JSON input"},
        FaultRow{"NulInAString", std::string("{\"a\":\"x\0y\"}", 11),
                 "holds a NUL byte at offset 7: invalid character '\\x00' in string literal"},
        FaultRow{"LatinOneInAString", "{\"a\":\"caf\xE9!\"}",
                 "is not UTF-8 at offset 9: invalid character '!' in string literal"},
        FaultRow{"SecondValue", "{} {}",
                 "holds more than one JSON value (the second at offset 3): "
                 "invalid character '{' after top-level value"},
        FaultRow{"NotJson", "{\"a\":tru}", "is not valid JSON at offset 8: invalid character '}' in literal"},
        FaultRow{"TooDeep", nested(5), "nests deeper than 4 levels"},
        FaultRow{"TooLarge", std::string(65, ' '), "holds 65 bytes, more than 64"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateFileFault, NamesEveryAttributeThatIsWrong) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.json";
  std::ofstream(path) << "{}";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // An Error converts to true when something is wrong, so false means that no fault was found.
  EXPECT_FALSE(privateFileFault(path, st));

  // Two things are made wrong at once, the mode and the link count, to show that both are listed
  // in one message, joined by "; ".
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::link(path.c_str(), (dir.path() + "/second").c_str()), 0);
  // The check judges the stat result it is handed, so st has to be filled again after each change.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(privateFileFault(path, st).message(), path + " has mode 0644, not 0600; has 2 hard links, not 1");

  ASSERT_EQ(::lstat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(privateFileFault(dir.path(), st).message(), dir.path() + " is not a regular file (a directory)");
  EXPECT_TRUE(errorIs(privateFileFault(dir.path(), st), ErrNotRegularFile));

  // 0775 lets the group write, which is what the directory check objects to.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0775), 0);
  ASSERT_EQ(::lstat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(privateDirectoryFault(dir.path(), st).message(),
            dir.path() + " is writable by group or others (mode 0775)");
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(privateDirectoryFault(path, st).message(), path + " is not a directory (a regular file)");
}

TEST(KeepUnreadableFile, KeepsTheFileBesideItselfNeverOverAnEarlierCopy) {
  TempDir dir;
  const std::string path = dir.path() + "/journal.json";
  std::ofstream(path) << "torn";
  auto first = keepUnreadableFile(path);
  auto second = keepUnreadableFile(path);
  ASSERT_TRUE(first && second);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of the
  // name is left open.
  EXPECT_EQ(first->rfind(path + ".unreadable-", 0), 0u) << *first;
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(std::filesystem::exists(path)) << "the owner decides what becomes of the file itself";
  std::ifstream kept(*second);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "torn");
  // With nothing at the path there is nothing to keep, and the caller gets ENOENT.
  EXPECT_EQ(keepUnreadableFile(dir.path() + "/absent.json").error().errnum(), ENOENT);

  // No second name may link a directory: it is moved, again never over a copy.
  const std::string directory = dir.path() + "/state.json";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  std::ofstream(directory + "/inside") << "kept";
  auto moved = keepUnreadableFile(directory);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->rfind(directory + ".unreadable-", 0), 0u) << *moved;
  EXPECT_TRUE(std::filesystem::exists(*moved + "/inside"));
  // Unlike the plain file above, which stays at its path, a directory is gone from it afterwards.
  // That is why it is made anew before the second call.
  EXPECT_FALSE(std::filesystem::exists(directory));
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  auto again = keepUnreadableFile(directory);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(*again, *moved);
  EXPECT_TRUE(std::filesystem::exists(*moved + "/inside")) << "the first copy stays whole";
}

}  // namespace
}  // namespace tessaro
