#include "base/file_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

#include "base/error.h"

namespace qv {
namespace {

off_t file_size(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st.st_size;
}

// Bytes gathered before whole blocks go through keep their place in the file, and each block ends where a block
// boundary of the file is; pieces shorter than what is gathered, and the gathered tail itself, still come out in
// order once flushed.
TEST(FileWriter, BlocksThroughAGatheredHeadLandOnBlockBoundaries) {
  std::mt19937_64 rng(60);
  constexpr size_t kBlock = 65536;
  for (size_t head : {size_t{0}, size_t{92}}) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    FileWriter writer(fd);
    std::vector<uint8_t> all(head, 0);
    if (head != 0) writer.write(all.data(), head);
    const auto piece = [&](size_t size) {
      std::vector<uint8_t> bytes(size);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
      all.insert(all.end(), bytes.begin(), bytes.end());
      writer.write_through(bytes.data(), size);
    };
    for (size_t k = 1; k <= 3; ++k) {
      piece(kBlock);
      EXPECT_EQ(file_size(fd), static_cast<off_t>(k * kBlock)) << head;
    }
    for (size_t size : {head, size_t{10}, size_t{0}, kBlock + 1, size_t{200}}) piece(size);
    writer.flush();
    std::vector<uint8_t> stored(all.size() + 1);
    ASSERT_EQ(pread(fd, stored.data(), stored.size(), 0), static_cast<ssize_t>(all.size())) << head;
    stored.pop_back();
    EXPECT_EQ(stored, all) << head;
    std::fclose(file);
  }
}

TEST(FileWriter, AFailedWriteThroughIsIo) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (size_t head : {size_t{0}, size_t{92}}) {
    FileWriter writer(fd);
    const std::vector<uint8_t> bytes(65536, 1);
    writer.write(bytes.data(), head);
    try {
      writer.write_through(bytes.data(), bytes.size());
      ADD_FAILURE() << "no error after " << head;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), ErrorCode::Io) << head;
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace qv
