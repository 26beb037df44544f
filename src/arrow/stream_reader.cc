#include "arrow/stream_reader.h"

#include <string>

#include "arrow/import_error.h"
#include "arrow/schema_import.h"
#include "base/error.h"
#include "text/utf8.h"

namespace qv::arrow {

StreamReader::StreamReader(ArrowArrayStream* stream) : stream_(std::make_unique<OwnedStream>(stream)) {
  if (stream_->empty()) throw_import_error("read stream", "a live stream", "a released one", "");
  // A stream is checked whole before anything is called through it: a NULL callback found only when the
  // stream first fails, or first ends, would be a jump to address zero.
  const ArrowArrayStream& callbacks = *stream_->get();
  if (callbacks.get_schema == nullptr) throw_import_error("read stream", "a get_schema callback", "NULL", "");
  if (callbacks.get_next == nullptr) throw_import_error("read stream", "a get_next callback", "NULL", "");
  if (callbacks.get_last_error == nullptr) {
    throw_import_error("read stream", "a get_last_error callback", "NULL", "");
  }
  OwnedSchema raw;
  ArrowSchema out{};
  const int code = stream_->get()->get_schema(stream_->get(), &out);
  if (code != 0) callback_failed("get_schema", code);
  raw.take(&out);
  if (raw.empty()) throw_import_error("read stream", "a schema from get_schema", "a released one", "");
  schema_ = std::make_shared<const Schema>(import_schema(*raw.get()));
}

std::optional<RecordBatch> StreamReader::next() {
  if (failure_) throw *failure_;
  if (finished_) return std::nullopt;
  ArrowArray out{};
  const int code = stream_->get()->get_next(stream_->get(), &out);
  if (code != 0) {
    // A failing producer may still have handed over a structure; it is ours to release.
    OwnedArray leftover(&out);
    callback_failed("get_next", code);
  }
  if (out.release == nullptr) {
    finished_ = true;
    return std::nullopt;
  }
  RecordBatch batch = RecordBatch::import(schema_, &out, batches_read_);
  ++batches_read_;
  return batch;
}

void StreamReader::callback_failed(const char* callback, int code) {
  ArrowArrayStream* stream = stream_->get();
  const char* text = stream->get_last_error(stream);
  // The producer's own text is what users recognise; only a producer that gives none gets ours. Bytes that are
  // not UTF-8 are shown escaped, so the text can always become a Python str.
  std::string message = text != nullptr && *text != '\0'
                            ? escape_invalid_utf8(text)
                            : std::string("read stream: ") + callback + " failed with code " + std::to_string(code) +
                                  " and gave no error text";
  failure_ = EngineError::arrow(std::move(message));
  throw *failure_;
}

}  // namespace qv::arrow
