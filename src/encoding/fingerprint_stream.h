// fingerprint_stream: the fingerprint of a whole record-batch stream, V1 or V2, in one pass, one batch in
// memory at a time. The value encoders are built from the stream's schema first, so an unsupported column
// type is refused before the first batch is read. The reader is consumed and released before the function
// returns, also on error; the first error (UnsupportedType, SchemaMismatch, an Arrow read error) ends it and
// nothing partial is returned.
//
// Runs without the interpreter lock: it touches no Python object (a Python producer's callbacks take the lock
// themselves).
#pragma once

#include "arrow/stream_reader.h"
#include "base/fingerprint_version.h"
#include "encoding/dataset_fingerprint.h"

namespace qv {

DatasetFingerprint fingerprint_stream(arrow::StreamReader reader, FingerprintVersion version);

}  // namespace qv
