// The exact store's run-file reader on a file written from the input: verify_exact_run, open_exact_run, then
// read_exact_record to the end. The first bytes pick the value kind, the descriptor's record count and longest
// value, whether the header is taken from the input too (damaged headers) or written to match, and whether records
// are viewed with their order key, as the merges read them; the rest is the payload. Every outcome but a
// CorruptData (or Io) refusal or a clean end is a fault, and so is a key that is not its record's. In view mode a
// second reader views each record in place beside the first, and must see the same records and the same refusal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "distinct/run.h"
#include "fuzz_input.h"

namespace {

void put_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.u8();
  const auto kind = static_cast<ExactValueKind>(mode & 3);
  const bool raw_header = (mode & 0x80) != 0;
  const bool keyed = (mode & 0x40) != 0;
  const bool viewed = (mode & 0x20) != 0;
  ExactRun run;
  run.kind = kind;
  run.record_count = in.u16();
  run.longest_value_len = kind == ExactValueKind::Bytes ? in.u16() : 8;
  std::string header;
  if (raw_header) header = std::string(in.bytes(kRunHeaderBytes));
  const std::string payload(in.rest());
  run.payload_len = payload.size();
  run.digest = blake3_digest(payload);
  if (!raw_header) {
    header = std::string(kRunMagic);
    put_le(header, kRunVersion, 2);
    put_le(header, run_tag(kind), 2);
    put_le(header, run.record_count, 8);
    put_le(header, run.payload_len, 8);
    header.append(reinterpret_cast<const char*>(run.digest.data()), run.digest.size());
  }
  run.file = TempFile::create(fuzz::scratch_dir(), kRunFilePrefix);
  run.file.close_handle();
  fuzz::write_whole_file(run.path(), header + payload);

  if (viewed) {
    // Both readers run to their first refusal or their end; their outcomes at each step must agree.
    auto outcome = [](auto&& read) -> std::string {
      try {
        return read() ? "record" : "end";
      } catch (const EngineError& error) {
        return "refused: " + error.text();
      }
    };
    try {
      verify_exact_run(run, CancelFlag());
      ExactRunReader reader = open_exact_run(run);
      ExactRunReader viewing = open_exact_run(run);
      ExactRecord record;
      ExactRecordView view;
      for (;;) {
        const std::string got = outcome([&] { return read_exact_record(reader, record); });
        if (outcome([&] { return read_exact_view(viewing, view); }) != got) {
          fuzz::property_failed("a view read that ends otherwise than the record read");
        }
        if (got != "record") break;
        const ExactRecord seen{view.kind, view.bits,
                               std::string(reinterpret_cast<const char*>(view.data), view.len), view.row};
        if (!(seen == record) || view.key != exact_order_key(record)) {
          fuzz::property_failed("a view that is not the record read");
        }
      }
    } catch (const EngineError& error) {
      if (error.code() != ErrorCode::CorruptPartition && error.code() != ErrorCode::Io) {
        fuzz::property_failed("a refusal of another code");
      }
    }
    return 0;
  }

  uint64_t records = 0;
  try {
    verify_exact_run(run, CancelFlag());
    ExactRunReader reader = open_exact_run(run);
    ExactRecord record;
    ExactRecordView view;
    while (keyed ? read_exact_view(reader, view) : read_exact_record(reader, record)) {
      if (keyed) {
        record = ExactRecord{view.kind, view.bits, std::string(reinterpret_cast<const char*>(view.data), view.len),
                             view.row};
        if (view.key != exact_order_key(record)) fuzz::property_failed("a key that is not its record's");
      }
      if (record.kind != kind) fuzz::property_failed("a record of another kind");
      if (kind == ExactValueKind::Bytes && record.bytes.size() > run.longest_value_len) {
        fuzz::property_failed("a byte value longer than the run's longest");
      }
      ++records;
    }
    if (records != run.record_count) fuzz::property_failed("a clean end after another number of records");
  } catch (const EngineError& error) {
    if (error.code() != ErrorCode::CorruptPartition && error.code() != ErrorCode::Io) {
      fuzz::property_failed("a refusal of another code");
    }
  }
  return 0;
}
