// The run metrics against the run files a store really creates, counted by the kernel (inotify) rather than by
// the store.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "distinct/fixture.h"
#include "distinct/store.h"

namespace qv {
namespace {

using namespace test;

// Counts the files created in one directory from construction on.
class CreatedFiles {
 public:
  explicit CreatedFiles(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) throw std::runtime_error("inotify");
  }
  ~CreatedFiles() { ::close(fd_); }
  //! Files whose names start with `prefix` created since the last call.
  uint64_t take(const std::string& prefix) {
    uint64_t count = 0;
    alignas(inotify_event) char buffer[1 << 16];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) throw std::runtime_error("inotify queue overflowed");
        if (event->len != 0 && std::strncmp(event->name, prefix.c_str(), prefix.size()) == 0) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  int fd_;
};

TEST(ExactStoreRunFiles, MetricsMatchTheFilesTheStoreWrote) {
  TempDir dir = scratch_dir();
  CreatedFiles created(dir.path());
  // Room for a buffer of 4,096 entries and the readers of a merge, not for the next growth: every run but the
  // last holds 4,096 entries.
  constexpr uint64_t kSamples = 100 * 16;
  ResourceAccount account = root_account(limits_with(kSamples + 4096 * 16 + 16000));
  ExactStore store = new_exact_store(ExactValueKind::Signed, account, dir.path(), std::nullopt, CancelFlag());
  constexpr uint64_t kEntries = 4096 * 100 + 5;
  uint64_t files = 0;
  for (uint64_t row = 0; row < kEntries; ++row) {
    insert_exact_value(store, ExactValue::signed_value(int64_t(row % 50000) - 25000), row);
    if (row % 4096 == 0) files += created.take(std::string(kRunFilePrefix));
  }
  spill_exact_buffer(store);
  compact_exact_runs(store);
  files += created.take(std::string(kRunFilePrefix));
  // 101 spills and one file per compaction pass.
  EXPECT_EQ(files, 101 + store.compactions());
  EXPECT_GT(store.compactions(), 0u);

  // What finishing reports is what lies in the directory: the runs of the final merge and their bytes.
  uint64_t on_disk = 0, bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++on_disk;
    bytes += entry.file_size();
  }
  const uint64_t compactions = store.compactions();
  ExactSummary summary = finish_exact_store(std::move(store));
  EXPECT_EQ(created.take(std::string(kRunFilePrefix)), 0u);
  EXPECT_EQ(summary.runs_merged, on_disk);
  EXPECT_EQ(summary.spill_bytes, bytes);
  EXPECT_EQ(summary.compactions, compactions);
  EXPECT_EQ(summary.distinct_count, 50000u);
  EXPECT_EQ(summary.duplicate_count, kEntries - 50000);
  EXPECT_EQ(files_in(dir.path()), 0u);
}

}  // namespace
}  // namespace qv
