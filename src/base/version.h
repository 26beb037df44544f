// The engine's version: the one place it is written. Documents that name the engine, the module's
// `__version__` and the package metadata (read from this line by the build) all take it from here.
#pragma once

namespace qv {

inline constexpr const char* kEngineVersion = "0.7.2";

}  // namespace qv
