#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Bytes that show where a read went wrong: each position holds its own value.
std::string bytes_of(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

TEST(ReadDescriptor, ReadsRegularFilesWholeUpToTheLimit) {
  TempDir tmp;
  struct Case {
    size_t size;
    size_t limit;
  };
  constexpr size_t kAll = SIZE_MAX;
  // Around the limit, around the first buffer (the file's size plus one byte) and
  // past the 64 KiB chunk a file of unknown size is read in.
  const std::vector<Case> cases = {{0, kAll},       {1, kAll},        {65535, kAll},   {65537, kAll},
                                   {300000, kAll},  {99, 100},        {100, 100},      {101, 100},
                                   {300000, 65536}, {300000, 299999}, {300000, 300000}};
  for (const auto& c : cases) {
    const std::string content = bytes_of(c.size);
    tmp.write("f", content);
    FileDescriptor fd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    bool more = true;
    const std::string got = read_descriptor(fd.get(), c.limit, &more);
    const std::string label = std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit);
    EXPECT_EQ(got, content.substr(0, c.limit)) << label;
    EXPECT_EQ(more, c.size > c.limit) << label;
  }
}

TEST(ReadDescriptor, ReadsAPipeToItsEnd) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  FileDescriptor reader(ends[0]), writer(ends[1]);
  const std::string content = bytes_of(200000);
  std::thread feed([&] {
    write_descriptor(writer.get(), content);
    writer.reset();
  });
  bool more = true;
  const std::string got = read_descriptor(reader.get(), SIZE_MAX, &more);
  feed.join();
  EXPECT_EQ(got, content);
  EXPECT_FALSE(more);
}

struct OpenDir {
  TempDir dir;
  FileDescriptor fd{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
};

size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(ReplaceEntry, WritesTheWholeFileAndLeavesNoTemporary) {
  OpenDir d;
  ASSERT_TRUE(d.fd);
  replace_entry(d.fd.get(), "state.json", "first", 0600);
  replace_entry(d.fd.get(), "state.json", "second, longer", 0600);
  EXPECT_EQ(read_file(d.dir / "state.json"), "second, longer");
  EXPECT_EQ(entries(d.dir.path()), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((d.dir / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(ReplaceEntry, StepsOverAStaleTemporaryOfTheSameProcessId) {
  OpenDir d;
  // The names the next temporaries would take, left by an earlier process.
  for (int k = 0; k < 50; ++k)
    d.dir.write("." + std::string("state.json.") + std::to_string(::getpid()) + "." + std::to_string(k) + ".tmp",
                "stale");
  replace_entry(d.fd.get(), "state.json", "new", 0600);
  EXPECT_EQ(read_file(d.dir / "state.json"), "new");
}

TEST(ReplaceEntry, ReplacesALinkItselfNotWhatItPointsTo) {
  OpenDir d;
  TempDir outside;
  const fs::path target = outside.write("victim", "keep");
  fs::create_symlink(target, d.dir / "state.json");
  replace_entry(d.fd.get(), "state.json", "new", 0600);
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(fs::is_symlink(d.dir / "state.json"));
  EXPECT_EQ(read_file(d.dir / "state.json"), "new");
}

TEST(ReplaceEntry, AFailedRenameThrowsAndRemovesTheTemporary) {
  OpenDir d;
  fs::create_directory(d.dir / "state.json");
  d.dir.write("state.json/inside", "x");
  EXPECT_THROW(replace_entry(d.fd.get(), "state.json", "new", 0600), FileError);
  EXPECT_EQ(entries(d.dir.path()), 1u);
  EXPECT_EQ(read_file(d.dir / "state.json/inside"), "x");
}

}  // namespace
}  // namespace uruz
