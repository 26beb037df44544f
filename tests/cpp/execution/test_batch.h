// Test scaffolding for the run-level execution tests: record batches from hand-built columns, and a scratch
// TMPDIR whose entries a test can count.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "encoding/test_arrays.h"

namespace qv::test {

//! A batch of the given columns (as a struct root), kept alive with its arrays; the columns are named c0, c1, ...
struct TestBatch {
  explicit TestBatch(std::vector<std::unique_ptr<TestArray>> columns) {
    const int64_t length = columns.empty() ? 0 : columns[0]->raw.length;
    for (size_t k = 0; k < columns.size(); ++k) columns[k]->name = "c" + std::to_string(k);
    root = struct_array(length, {}, std::move(columns));
    schema = std::make_shared<arrow::Schema>();
    schema->fields = root->type.children;
    batch.emplace(arrow::RecordBatch::import(schema, root->export_raw()));
  }
  std::unique_ptr<TestArray> root;
  std::shared_ptr<arrow::Schema> schema;
  std::optional<arrow::RecordBatch> batch;
};

//! Points TMPDIR at a fresh directory for the test and tells what is left in it.
class ScratchTmp {
 public:
  ScratchTmp() : dir_(TempDir::create(system_temp_parent(), "qv-scratch-test-")) {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~ScratchTmp() {
    if (old_) setenv("TMPDIR", old_->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  size_t entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

}  // namespace qv::test
