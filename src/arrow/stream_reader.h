// StreamReader: the consumer side of one ArrowArrayStream.
//
// The reader takes ownership of the stream on construction (the source is left released), refuses one with a
// NULL callback before calling any, and asks it for its schema at once; batches are fetched on demand by
// next(), each imported and validated against that schema. A callback's non-zero code becomes one Arrow
// EngineError carrying the stream's get_last_error text unchanged, except that bytes which are not UTF-8 are
// written as \xff; a stream that gives no text gets "read stream: get_next failed with code 5 and gave no error
// text". The stream is released exactly once, by the reader's destructor, also when construction fails. After
// a callback failed, the stream may only be released, so every later next() throws the same error again rather
// than looking like an end.
//
// Movable, not copyable. Not thread-safe: one thread calls next() at a time. Producers backed by Python code
// (pyarrow readers over Python iterators) take the interpreter lock inside their callbacks, so next() may be
// called with the lock released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "arrow/c_owner.h"
#include "arrow/data_type.h"
#include "arrow/record_batch.h"
#include "base/error.h"

namespace qv::arrow {

class StreamReader {
 public:
  //! Takes ownership of `*stream` and reads its schema; throws an Arrow EngineError (with the stream
  //! released) when the stream is already released, a callback is NULL ("read stream: expected a get_next
  //! callback, found NULL"), get_schema fails, or the schema is released or malformed. An array that get_next
  //! hands back released is the end of the stream.
  explicit StreamReader(ArrowArrayStream* stream);

  const std::shared_ptr<const Schema>& schema() const { return schema_; }
  //! The next batch, or nothing at the end of the stream (and on every call after it).
  std::optional<RecordBatch> next();
  //! Batches returned so far.
  int64_t batches_read() const { return batches_read_; }

 private:
  [[noreturn]] void callback_failed(const char* callback, int code);

  std::unique_ptr<OwnedStream> stream_;
  std::optional<EngineError> failure_;
  std::shared_ptr<const Schema> schema_;
  int64_t batches_read_ = 0;
  bool finished_ = false;
};

}  // namespace qv::arrow
