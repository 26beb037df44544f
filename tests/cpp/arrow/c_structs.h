// Hand-built ArrowSchema / ArrowArray / ArrowArrayStream trees for the Arrow layer's tests.
//
// Each structure owns its storage through private_data and counts its releases in g_releases, so tests can
// check that the layer releases every structure exactly once. Fields stay writable after building, so a test
// can corrupt one of them at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/c_abi.h"

namespace qv::arrow::testing {

inline std::atomic<int64_t> g_releases = 0;  // streams may be released on worker threads

using Bytes = std::optional<std::vector<uint8_t>>;

template <class T>
Bytes bytes_of(std::initializer_list<T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.begin(), out.size());
  return out;
}
inline Bytes no_buffer() { return std::nullopt; }

struct SchemaStorage {
  std::string format, name;
  std::vector<ArrowSchema*> children;
  ArrowSchema* dictionary = nullptr;
  std::string metadata;
};

// Releases a test-built schema or array: its children and dictionary through their own callbacks, then its
// storage; counts every release so tests can check that each struct is released exactly once.
template <class Struct, class Storage>
void release_built(Struct* owned) {
  auto* storage = static_cast<Storage*>(owned->private_data);
  for (Struct* child : storage->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  if (storage->dictionary != nullptr) {
    if (storage->dictionary->release != nullptr) storage->dictionary->release(storage->dictionary);
    delete storage->dictionary;
  }
  delete storage;
  owned->release = nullptr;
  ++g_releases;
}

inline void release_schema(ArrowSchema* schema) { release_built<ArrowSchema, SchemaStorage>(schema); }

inline ArrowSchema schema(std::string format, std::string name = "", std::vector<ArrowSchema> children = {},
                          int64_t flags = ARROW_FLAG_NULLABLE, std::optional<ArrowSchema> dictionary = std::nullopt) {
  auto* storage = new SchemaStorage{std::move(format), std::move(name), {}, nullptr, {}};
  for (ArrowSchema& child : children) storage->children.push_back(new ArrowSchema(child));
  if (dictionary) storage->dictionary = new ArrowSchema(*dictionary);
  ArrowSchema out{};
  out.format = storage->format.c_str();
  out.name = storage->name.c_str();
  out.flags = flags;
  out.n_children = static_cast<int64_t>(storage->children.size());
  out.children = storage->children.data();
  out.dictionary = storage->dictionary;
  out.release = release_schema;
  out.private_data = storage;
  return out;
}

struct ArrayStorage {
  std::vector<std::vector<uint8_t>> data;
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
  ArrowArray* dictionary = nullptr;
};

inline void release_array(ArrowArray* array) { release_built<ArrowArray, ArrayStorage>(array); }

inline ArrowArray array(int64_t length, std::vector<Bytes> buffers, std::vector<ArrowArray> children = {},
                        int64_t null_count = 0, int64_t offset = 0,
                        std::optional<ArrowArray> dictionary = std::nullopt) {
  auto* storage = new ArrayStorage;
  storage->data.reserve(buffers.size());
  for (Bytes& buffer : buffers) {
    if (buffer) {
      storage->data.push_back(std::move(*buffer));
      // Keep a non-null pointer for empty buffers too.
      storage->data.back().reserve(1);
      storage->buffers.push_back(storage->data.back().data());
    } else {
      storage->buffers.push_back(nullptr);
    }
  }
  for (ArrowArray& child : children) storage->children.push_back(new ArrowArray(child));
  if (dictionary) storage->dictionary = new ArrowArray(*dictionary);
  ArrowArray out{};
  out.length = length;
  out.null_count = null_count;
  out.offset = offset;
  out.n_buffers = static_cast<int64_t>(storage->buffers.size());
  out.n_children = static_cast<int64_t>(storage->children.size());
  out.buffers = storage->buffers.data();
  out.children = storage->children.data();
  out.dictionary = storage->dictionary;
  out.release = release_array;
  out.private_data = storage;
  return out;
}

//! A stream over prepared batches; `fail_schema` / `fail_next_at` make a callback fail with the given text.
struct StreamStorage {
  std::function<ArrowSchema()> make_schema;
  std::vector<ArrowArray> batches;
  size_t next = 0;
  int fail_schema = 0;
  int fail_next_at = -1;
  std::string error;
};

inline int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* storage = static_cast<StreamStorage*>(stream->private_data);
  if (storage->fail_schema != 0) return storage->fail_schema;
  *out = storage->make_schema();
  return 0;
}
inline int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* storage = static_cast<StreamStorage*>(stream->private_data);
  if (static_cast<int>(storage->next) == storage->fail_next_at) return 5;
  if (storage->next == storage->batches.size()) {
    out->release = nullptr;
    return 0;
  }
  *out = storage->batches[storage->next++];
  return 0;
}
inline const char* stream_last_error(ArrowArrayStream* stream) {
  auto* storage = static_cast<StreamStorage*>(stream->private_data);
  return storage->error.empty() ? nullptr : storage->error.c_str();
}
inline void stream_release(ArrowArrayStream* stream) {
  auto* storage = static_cast<StreamStorage*>(stream->private_data);
  for (size_t k = storage->next; k < storage->batches.size(); ++k) storage->batches[k].release(&storage->batches[k]);
  delete storage;
  stream->release = nullptr;
  ++g_releases;
}

inline ArrowArrayStream stream(std::function<ArrowSchema()> make_schema, std::vector<ArrowArray> batches) {
  auto* storage = new StreamStorage;
  storage->make_schema = std::move(make_schema);
  storage->batches = std::move(batches);
  return ArrowArrayStream{stream_get_schema, stream_get_next, stream_last_error, stream_release, storage};
}
inline StreamStorage& storage_of(ArrowArrayStream& s) { return *static_cast<StreamStorage*>(s.private_data); }

}  // namespace qv::arrow::testing
