// The contract reader and the plan compiler on any text: parse_contract_document, then compile_contract against
// one fixed schema that has a column of every kind the rules distinguish. Refusals are coded errors; nothing
// else may escape.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "arrow/data_type.h"
#include "base/error.h"
#include "contract/contract_document.h"
#include "plan/compiled_plan.h"
#include "plan/plan_digest.h"

namespace {

using qv::arrow::DataType;
using qv::arrow::Field;
using qv::arrow::TypeId;

DataType type_of(TypeId id) {
  DataType type;
  type.id = id;
  return type;
}

std::shared_ptr<const qv::arrow::Schema> fixed_schema() {
  auto schema = std::make_shared<qv::arrow::Schema>();
  auto add = [&](const char* name, DataType type, bool nullable = true) {
    schema->fields.push_back(Field{name, std::move(type), nullable, {}});
  };
  add("id", type_of(TypeId::Int64), false);
  add("name", type_of(TypeId::Utf8));
  add("amount", type_of(TypeId::Float64));
  DataType price = type_of(TypeId::Decimal128);
  price.precision = 10;
  price.scale = 2;
  add("price", price);
  DataType ts = type_of(TypeId::Timestamp);
  ts.time_unit = qv::arrow::TimeUnit::Microsecond;
  ts.timezone = "UTC";
  add("ts", ts);
  add("day", type_of(TypeId::Date32));
  add("flag", type_of(TypeId::Boolean));
  add("qty", type_of(TypeId::Int32));
  add("small", type_of(TypeId::UInt8));
  add("ratio", type_of(TypeId::Float32));
  add("code", type_of(TypeId::LargeUtf8));
  add("view", type_of(TypeId::Utf8View));
  add("blob", type_of(TypeId::Binary));
  add("when", type_of(TypeId::Date64));
  DataType tags = type_of(TypeId::List);
  tags.children.push_back(Field{"item", type_of(TypeId::Utf8), true, {}});
  add("tags", tags);
  add("half", type_of(TypeId::Float16));
  return schema;
}

}  // namespace

// The first pattern compiled builds the Unicode class tables once per process (seconds under the sanitizers);
// doing it here keeps that cost out of the first input's time, which would otherwise count as a slow unit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const qv::ContractDocument warm = qv::parse_contract_document(
      R"({"version": "quorvalent.contract.v2", "columns": {"name": {"pattern": "^[\\w\\d\\s]+$"}}})");
  (void)qv::compile_contract(warm, fixed_schema());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<const qv::arrow::Schema> schema = fixed_schema();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const qv::ContractDocument document = qv::parse_contract_document(text);
    const qv::CompiledPlan plan = qv::compile_contract(document, schema);
    (void)qv::digest_compiled_plan(plan);
  } catch (const qv::EngineError&) {
  }
  return 0;
}
