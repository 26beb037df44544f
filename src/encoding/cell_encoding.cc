/*
 * Answers a null cell with its single byte and hands any other to the encoder for its type.
 */
#include "encoding/cell_encoding.h"

#include "encoding/value_encoder.h"

namespace qv {

std::string encode_cell(const arrow::ArrayView& array, int64_t row) {
  std::string out;
  if (is_null_cell(array, row)) {
    out.push_back('\0');
    return out;
  }
  encode_value(lenient_encoder_for_type(array.type()), array, row, out);
  return out;
}

}  // namespace qv
