// The Arrow C data interface and C stream interface: the three ABI structures, written from the public
// format documentation.
//
// These are plain C structures shared with any producer in the process (pyarrow, polars, duckdb, ...). Whoever
// holds a structure whose `release` is non-NULL owns it and must call `release` exactly once; the callback then
// sets `release` to NULL. A structure with `release == NULL` is released (or was moved from) and must not be read.
// Use `CStructOwner` (c_owner.h) rather than calling release by hand.
//
// The guard macros are the documented ones, so that a translation unit that also sees another copy of these
// definitions compiles.
#pragma once

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;  // binary key/value encoding (native-endian int32 counts and lengths), may be NULL
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;  // -1 when the producer did not compute it
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  // Each callback returns 0 on success or an errno-compatible code; after an error only get_last_error and
  // release may be called.
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  // End of stream is a success with out->release == NULL.
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  // The text of the last error, or NULL; valid until the next call on the stream.
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"
