/*
 * Builds the text of the Arrow layer's errors and the field paths used in them.
 */
#include "arrow/import_error.h"

#include "text/debug_quote.h"

namespace qv::arrow {

void throw_import_error(std::string_view operation, std::string_view expected, std::string_view found,
                        std::string_view place) {
  std::string text;
  // The fixed words take 11 + 8 + 4 = 23 characters, so 24 spare ones avoid a second allocation.
  text.reserve(operation.size() + expected.size() + found.size() + place.size() + 24);
  text.append(operation).append(": expected ").append(expected).append(", found ").append(found);
  // An empty place drops the " at " part too.
  if (!place.empty()) text.append(" at ").append(place);
  throw EngineError::arrow(std::move(text));
}

void append_path_step(std::string& path, std::string_view name) {
  if (!path.empty()) path += '.';
  append_debug_quoted(path, name);
}

}  // namespace qv::arrow
