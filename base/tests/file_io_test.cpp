#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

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
