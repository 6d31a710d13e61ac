#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace uruz {
namespace {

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

}  // namespace
}  // namespace uruz
