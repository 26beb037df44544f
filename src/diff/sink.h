// DiffSink: where every event of a diff goes (a row added, removed or changed).
//
// The sink counts every event exactly and keeps, per list, the `max_samples` smallest display keys in unsigned
// byte order (so "10" before "9", "B" before "a"), each sample's memory reserved on the call's account. With an
// output target it also writes every event, in emission order, to a temporary file beside the target: JSON
// lines ({"kind":..,"key":..[,"columns":[..]]} and a line feed, strings escaped as canonical JSON does) or an
// Arrow IPC file of one-row batches (kind, key, columns_json). The event bytes are charged to the call's
// temporary-storage budget and bounded by `max_output_records`. Only finish() renames the temporary file over
// the target, after flushing it to the device; a sink dropped unfinished removes the file, so the target is
// either the complete new output or untouched.
//
// The temporary file is created exclusively with owner-only permissions in the directory of the file it will
// replace (so the rename stays within one file system) and never follows an existing name. A target that is a
// symbolic link stays one: the regular file it leads to is replaced. The output keeps the permission bits of the
// file it replaces; a new one gets 0666 less the process's creation mask, as open() gives. A target that exists
// as anything else (a directory, a FIFO, a device, a dangling link) is refused. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/ipc_file_writer.h"
#include "base/file_writer.h"
#include "base/resource.h"
#include "base/temp_dir.h"
#include "json/value.h"

namespace qv {

enum class DiffOutputFormat : uint8_t { Jsonl, ArrowIpc };

struct DiffOutputTarget {
  DiffOutputFormat format = DiffOutputFormat::Jsonl;
  std::string path;  //!< as the caller gave it
};

struct DiffChange {
  std::string key;
  std::vector<std::string> columns;
};

struct DiffMetrics {
  uint64_t partitions = 0;
  uint64_t temp_bytes = 0;
  uint64_t peak_memory_bytes = 0;
  uint64_t peak_temp_bytes = 0;
  uint64_t output_records = 0;
};

class DiffSink {
 public:
  //! Memory held from opening to the end whenever there is a file, whatever the format.
  static constexpr uint64_t kSinkReservationBytes = 9216;

  //! Opens the sink: without a target it only counts and samples. With one, fails with the refusal of
  //! check_diff_output_target, Io "Diff output parent directory does not exist" when the target's directory is
  //! missing or no directory, Io for a temporary file that cannot be created, Arrow when the IPC header cannot
  //! be written, and ResourceLimit when the 9216-byte sink reservation is refused.
  DiffSink(std::vector<std::string> keys, uint64_t before_rows, uint64_t after_rows, uint64_t sample_cap,
           std::optional<DiffOutputTarget> target, const ResourceAccount& account);
  DiffSink(const DiffSink&) = delete;
  DiffSink& operator=(const DiffSink&) = delete;
  ~DiffSink();

  void emit_added(std::string key, ChunkedReservation& temp_budget);
  void emit_removed(std::string key, ChunkedReservation& temp_budget);
  void emit_changed(std::string key, std::vector<std::string> columns, ChunkedReservation& temp_budget);

  //! Whether anyone can see the columns of a changed row (an output file or a non-zero sample cap); when not,
  //! the comparisons skip naming them.
  bool column_names_visible() const { return has_file() || sample_cap_ > 0; }
  uint64_t output_records() const { return output_records_; }

  //! Flushes and renames the output file over the target, then returns the diff result document with the
  //! metrics given. Call once; the sink holds nothing afterwards.
  JsonValue finish(const DiffMetrics& metrics);

 private:
  struct File;
  bool has_file() const { return file_ != nullptr; }
  void write_event(const char* kind, const std::string& key, const std::vector<std::string>* columns,
                   ChunkedReservation& temp_budget);
  void keep_key(std::vector<std::string>& samples, std::vector<Reservation>& reservations, std::string key);

  std::vector<std::string> keys_;
  uint64_t before_rows_;
  uint64_t after_rows_;
  uint64_t sample_cap_;
  ResourceAccount account_;
  uint64_t max_output_records_;
  std::unique_ptr<File> file_;

  std::vector<std::string> added_keys_;
  std::vector<Reservation> added_reservations_;
  std::vector<std::string> removed_keys_;
  std::vector<Reservation> removed_reservations_;
  std::vector<DiffChange> changed_;
  std::vector<Reservation> changed_reservations_;

  uint64_t added_count_ = 0;
  uint64_t removed_count_ = 0;
  uint64_t changed_count_ = 0;
  uint64_t output_records_ = 0;
};

//! Refuses an output path that exists and is neither a regular file nor a symbolic link to one (a directory, a
//! FIFO, a device, a dangling or looping link): Io "Diff output path `<path>` is neither a regular file nor a
//! link to one". The diff entry calls it before any batch is read; the sink checks again when it opens.
void check_diff_output_target(const std::string& path);

//! Refuses, before any batch is read, an output that the sink could not start where it will write: the refusal
//! of check_diff_output_target; Io "Diff output parent directory does not exist", with the note `for output path
//! "<path>"`, when the directory of the file the output replaces is missing or no directory; Io "Diff output path
//! `<path>` cannot be created: <the system's text>" when that directory takes no new file (a file is made there
//! and removed at once to find out).
void check_diff_output_directory(const std::string& path);

//! The exact byte length of an event's JSON object (without the line feed); Json "serialized diff event
//! exceeds u64" if the count passes 2^64 - 1.
uint64_t diff_event_json_length(std::string_view kind, std::string_view key, const std::vector<std::string>* columns);

}  // namespace qv
