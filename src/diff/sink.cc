#include "diff/sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "json/canonical.h"
#include "text/debug_quote.h"

namespace qv {
namespace {

constexpr size_t kInitialLineCapacity = 1024;
constexpr size_t kSampleListCapacity = 1024;
//! The largest key plus columns_json an Arrow event may hold, so that 4 * S + 4096 stays within 64 bits.
constexpr uint64_t kMaxArrowEventBytes = 0x3FFFFFFFFFFFFBFFull;

uint64_t checked_add(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  if (sum < a) throw EngineError::json("serialized diff event exceeds u64");
  return sum;
}

// "[" names "]" as JSON strings separated by commas.
std::string column_array_json(const std::vector<std::string>& columns) {
  std::string out = "[";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_canonical_string(out, columns[i]);
  }
  out.push_back(']');
  return out;
}

void sync_file(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) throw io_error_from_errno(errno);
  }
}

EngineError not_a_regular_file(const std::string& target) {
  std::string message = "Diff output path `";
  message += target;
  message += "` is neither a regular file nor a link to one";
  return EngineError::io(std::move(message));
}

// The file a finished diff replaces for `target`: the target itself, or for a symbolic link the file it leads to,
// so that the link stays a link. A target that does not exist is a new file (a missing parent is the opening's
// to report); one that exists as anything but a regular file or a link to one is refused with Io.
std::string output_file_for(const std::string& target) {
  struct stat info;
  if (::lstat(target.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return target;
  if (S_ISLNK(info.st_mode)) {
    if (char* resolved = ::realpath(target.c_str(), nullptr)) {
      std::string file(resolved);
      std::free(resolved);
      if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return file;
    }
  }
  throw not_a_regular_file(target);
}

// The process's file-creation mask. /proc shows it without changing it; umask() can only read it by setting it,
// which races with files that other threads create meanwhile, so it is the fallback only.
mode_t file_creation_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The permission bits the output gets: those of the regular file it replaces, or 0666 less the creation mask
// for a new file, as open() gives. A target that became something else since the opening is refused.
mode_t output_permissions(const std::string& file, const std::string& target) {
  struct stat info;
  if (::lstat(file.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) throw not_a_regular_file(target);
    return info.st_mode & 0777;
  }
  return 0666 & ~file_creation_mask();
}

JsonValue text_array(std::vector<std::string> texts) {
  JsonValue::Array items;
  items.reserve(texts.size());
  for (std::string& text : texts) items.push_back(JsonValue::string(std::move(text)));
  return JsonValue::array(std::move(items));
}

}  // namespace

uint64_t diff_event_json_length(std::string_view kind, std::string_view key, const std::vector<std::string>* columns) {
  // {"kind":K,"key":D} and, for a changed row, ,"columns":[..]
  uint64_t length = checked_add(1 + 6 + 1, canonical_string_length(kind));
  length = checked_add(length, 1 + 5 + 1);
  length = checked_add(length, canonical_string_length(key));
  if (columns != nullptr) {
    length = checked_add(length, 1 + 9 + 1 + 2);
    for (size_t i = 0; i < columns->size(); ++i) {
      if (i > 0) length = checked_add(length, 1);
      length = checked_add(length, canonical_string_length((*columns)[i]));
    }
  }
  return checked_add(length, 1);
}

void check_diff_output_target(const std::string& path) { (void)output_file_for(path); }

namespace {

// The directory the sink writes its temporary file into: that of the file it replaces, the working directory
// for a bare file name; Io when it is missing or no directory.
std::string output_directory(const std::string& file) {
  const std::filesystem::path parent = std::filesystem::path(file).parent_path();
  std::string directory = parent.empty() ? std::string(".") : parent.string();
  struct stat info;
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw EngineError::io("Diff output parent directory does not exist");
  }
  return directory;
}

}  // namespace

void check_diff_output_directory(const std::string& path) {
  const std::string file = output_file_for(path);
  std::string directory;
  try {
    directory = output_directory(file);
  } catch (EngineError& error) {
    error.set_note("for output path " + debug_quoted(path));  // the text is fixed and names no path
    throw;
  }
  try {
    // What the sink will do, done once and undone: whether a directory takes new files, its mode bits do not
    // say (a privileged process, a read-only mount, /proc).
    const TempFile probe = TempFile::create(directory, ".tmp");
  } catch (const EngineError& refused) {
    throw EngineError::io("Diff output path `" + path + "` cannot be created: " + refused.text());
  }
}

struct DiffSink::File {
  DiffOutputFormat format;
  std::string target;  //!< as the caller gave it, for messages
  std::string file;    //!< what the rename replaces: the target, or the file a link at the target leads to
  TempFile temp;
  std::unique_ptr<FileWriter> lines;
  std::unique_ptr<arrow::Utf8IpcFileWriter> ipc;
  std::string line;
  size_t line_capacity = kInitialLineCapacity;
  std::vector<Reservation> line_reservations;
  Reservation sink_reservation;
};

DiffSink::DiffSink(std::vector<std::string> keys, uint64_t before_rows, uint64_t after_rows, uint64_t sample_cap,
                   std::optional<DiffOutputTarget> target, const ResourceAccount& account)
    : keys_(std::move(keys)),
      before_rows_(before_rows),
      after_rows_(after_rows),
      sample_cap_(sample_cap),
      account_(account),
      max_output_records_(account.limits().max_output_records) {
  const size_t capacity = static_cast<size_t>(std::min<uint64_t>(sample_cap, kSampleListCapacity));
  added_keys_.reserve(capacity);
  added_reservations_.reserve(capacity);
  removed_keys_.reserve(capacity);
  removed_reservations_.reserve(capacity);
  changed_.reserve(capacity);
  changed_reservations_.reserve(capacity);
  if (!target) return;

  std::string file_path = output_file_for(target->path);
  const std::string directory = output_directory(file_path);
  auto file = std::make_unique<File>();
  file->format = target->format;
  file->target = std::move(target->path);
  file->file = std::move(file_path);
  file->temp = TempFile::create(directory, ".tmp");
  if (file->format == DiffOutputFormat::Jsonl) {
    file->lines = std::make_unique<FileWriter>(file->temp.fd());
  } else {
    file->ipc = std::make_unique<arrow::Utf8IpcFileWriter>(
        file->temp.fd(), std::vector<arrow::Utf8FieldSpec>{{"kind", false}, {"key", false}, {"columns_json", true}});
  }
  file->line.reserve(kInitialLineCapacity);
  file->sink_reservation = reserve_bytes(account_, kSinkReservationBytes, ResourceKind::Memory);
  file_ = std::move(file);
}

DiffSink::~DiffSink() = default;

void DiffSink::write_event(const char* kind, const std::string& key, const std::vector<std::string>* columns,
                           ChunkedReservation& temp_budget) {
  if (!has_file()) return;
  if (output_records_ >= max_output_records_) {
    throw EngineError::resource_limit("diff output records", 1, output_records_, max_output_records_);
  }
  File& file = *file_;
  if (file.format == DiffOutputFormat::ArrowIpc) {
    std::optional<std::string> columns_json;
    if (columns != nullptr) columns_json = column_array_json(*columns);
    const uint64_t json_size = columns_json ? columns_json->size() : 0;
    const uint64_t size = key.size() + json_size;
    if (size < key.size() || size > kMaxArrowEventBytes) throw corrupt_data_error("Arrow diff event is too large");
    const uint64_t charge = 4 * size + 4096;
    charge_temp_storage(temp_budget, charge);
    Reservation batch_memory = reserve_bytes(account_, charge, ResourceKind::Memory);
    const std::optional<std::string_view> values[3] = {
        std::string_view(kind), std::string_view(key),
        columns_json ? std::optional<std::string_view>(*columns_json) : std::nullopt};
    file.ipc->write_row(values);
    ++output_records_;
    return;
  }

  const uint64_t object_length = diff_event_json_length(kind, key, columns);
  const uint64_t line_length = object_length + 1;
  if (line_length < object_length) throw corrupt_data_error("Diff output record is too large");
  file.line.clear();
  if (line_length > file.line_capacity) {
    file.line_reservations.push_back(reserve_bytes(account_, line_length - file.line_capacity, ResourceKind::Memory));
    file.line.reserve(static_cast<size_t>(line_length));
    file.line_capacity = static_cast<size_t>(line_length);
  }
  file.line += "{\"kind\":";
  append_canonical_string(file.line, kind);
  file.line += ",\"key\":";
  append_canonical_string(file.line, key);
  if (columns != nullptr) {
    file.line += ",\"columns\":";
    file.line += column_array_json(*columns);
  }
  file.line += "}\n";
  charge_temp_storage(temp_budget, line_length);
  file.lines->write(file.line.data(), file.line.size());
  ++output_records_;
}

void DiffSink::keep_key(std::vector<std::string>& samples, std::vector<Reservation>& reservations, std::string key) {
  if (samples.size() >= sample_cap_ && !(key < samples.back())) return;
  Reservation reservation = reserve_bytes(account_, 56 + key.size(), ResourceKind::Memory);
  const auto at = std::upper_bound(samples.begin(), samples.end(), key);
  const size_t index = static_cast<size_t>(at - samples.begin());
  samples.insert(at, std::move(key));
  reservations.insert(reservations.begin() + static_cast<ptrdiff_t>(index), std::move(reservation));
  if (samples.size() > sample_cap_) {
    samples.pop_back();
    reservations.pop_back();
  }
}

void DiffSink::emit_added(std::string key, ChunkedReservation& temp_budget) {
  ++added_count_;
  write_event("added", key, nullptr, temp_budget);
  if (sample_cap_ == 0) return;
  keep_key(added_keys_, added_reservations_, std::move(key));
}

void DiffSink::emit_removed(std::string key, ChunkedReservation& temp_budget) {
  ++removed_count_;
  write_event("removed", key, nullptr, temp_budget);
  if (sample_cap_ == 0) return;
  keep_key(removed_keys_, removed_reservations_, std::move(key));
}

void DiffSink::emit_changed(std::string key, std::vector<std::string> columns, ChunkedReservation& temp_budget) {
  ++changed_count_;
  write_event("changed", key, &columns, temp_budget);
  if (sample_cap_ == 0) return;
  if (changed_.size() >= sample_cap_ && !(key < changed_.back().key)) return;
  uint64_t bytes = 80 + key.size();
  for (const std::string& name : columns) bytes += 24 + name.size();
  Reservation reservation = reserve_bytes(account_, bytes, ResourceKind::Memory);
  const auto at = std::upper_bound(changed_.begin(), changed_.end(), key,
                                   [](const std::string& k, const DiffChange& change) { return k < change.key; });
  const size_t index = static_cast<size_t>(at - changed_.begin());
  changed_.insert(at, DiffChange{std::move(key), std::move(columns)});
  changed_reservations_.insert(changed_reservations_.begin() + static_cast<ptrdiff_t>(index), std::move(reservation));
  if (changed_.size() > sample_cap_) {
    changed_.pop_back();
    changed_reservations_.pop_back();
  }
}

JsonValue DiffSink::finish(const DiffMetrics& metrics) {
  if (has_file()) {
    File& file = *file_;
    if (file.format == DiffOutputFormat::Jsonl) {
      file.lines->flush();
    } else {
      file.ipc->finish();
    }
    // The temporary file was made owner-only; the output takes the permissions it replaces, or a new file's.
    if (::fchmod(file.temp.fd(), output_permissions(file.file, file.target)) != 0) throw io_error_from_errno(errno);
    sync_file(file.temp.fd());
    if (std::rename(file.temp.path().c_str(), file.file.c_str()) != 0) throw io_error_from_errno(errno);
    file.temp.disown();
  }

  const uint64_t counted = added_count_ + removed_count_ + changed_count_;
  const uint64_t kept = added_keys_.size() + removed_keys_.size() + changed_.size();
  JsonValue::Array changed;
  changed.reserve(changed_.size());
  for (DiffChange& change : changed_) {
    JsonValue entry = JsonValue::object();
    entry.set("key", JsonValue::string(std::move(change.key)));
    entry.set("columns", text_array(std::move(change.columns)));
    changed.push_back(std::move(entry));
  }
  JsonValue metrics_value = JsonValue::object();
  metrics_value.set("partitions", JsonValue::number(metrics.partitions));
  metrics_value.set("temp_bytes", JsonValue::number(metrics.temp_bytes));
  metrics_value.set("peak_memory_bytes", JsonValue::number(metrics.peak_memory_bytes));
  metrics_value.set("peak_temp_bytes", JsonValue::number(metrics.peak_temp_bytes));
  metrics_value.set("output_records", JsonValue::number(metrics.output_records));

  JsonValue result = JsonValue::object();
  result.set("keys", text_array(std::move(keys_)));
  result.set("before_rows", JsonValue::number(before_rows_));
  result.set("after_rows", JsonValue::number(after_rows_));
  result.set("added_count", JsonValue::number(added_count_));
  result.set("removed_count", JsonValue::number(removed_count_));
  result.set("changed_count", JsonValue::number(changed_count_));
  result.set("added_keys", text_array(std::move(added_keys_)));
  result.set("removed_keys", text_array(std::move(removed_keys_)));
  result.set("changed", JsonValue::array(std::move(changed)));
  result.set("truncated", JsonValue::boolean(counted > kept));
  result.set("metrics", std::move(metrics_value));
  file_.reset();
  added_reservations_.clear();
  removed_reservations_.clear();
  changed_reservations_.clear();
  return result;
}

}  // namespace qv
