// Helpers for the plan compiler tests: Arrow types and schemas built directly, and coded errors compared whole.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/data_type.h"
#include "base/error.h"
#include "error_text.h"

namespace qv::test {

// Sets the id and leaves the other members at their defaults, so types with parameters need one of
// the builders below.
inline arrow::DataType type_of(arrow::TypeId id) {
  arrow::DataType type;
  type.id = id;
  return type;
}

inline arrow::DataType decimal_type(int precision, int scale, arrow::TypeId id = arrow::TypeId::Decimal128) {
  arrow::DataType type = type_of(id);
  type.precision = precision;
  type.scale = scale;
  return type;
}

// Without a timezone argument the type has none, which differs from "UTC" when types are compared.
inline arrow::DataType timestamp_type(arrow::TimeUnit unit, std::optional<std::string> timezone = std::nullopt) {
  arrow::DataType type = type_of(arrow::TypeId::Timestamp);
  type.time_unit = unit;
  type.timezone = std::move(timezone);
  return type;
}

inline arrow::DataType list_of(arrow::DataType element) {
  arrow::DataType type = type_of(arrow::TypeId::List);
  type.children.push_back(arrow::Field{"item", std::move(element), true, {}});
  return type;
}

inline arrow::DataType struct_of(std::vector<arrow::Field> members) {
  arrow::DataType type = type_of(arrow::TypeId::Struct);
  type.children = std::move(members);
  return type;
}

inline arrow::Field field(std::string name, arrow::DataType type) {
  return arrow::Field{std::move(name), std::move(type), true, {}};
}

// The schema is filled while still mutable and then returned as a pointer to const, so tests share
// one object and can compare field addresses against it.
inline std::shared_ptr<const arrow::Schema> schema_of(std::vector<arrow::Field> fields) {
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields = std::move(fields);
  return schema;
}

//! Expects a coded contract error with exactly this code, message and path.
template <class Body>
void expect_contract_error(Body&& body, ErrorCode code, const std::string& message, const std::string& path) {
  std::optional<EngineError> error = error_of(body);
  // Stops this function before the dereferences below, but does not stop the test that called it.
  ASSERT_TRUE(error.has_value()) << "no error; expected: " << message;
  EXPECT_EQ(error->variant(), ErrorVariant::Contract);
  EXPECT_EQ(std::string(code_text(error->code())), code_text(code));
  EXPECT_EQ(error_message(*error), message);
  EXPECT_EQ(error->path().value_or("<none>"), path);
}

}  // namespace qv::test

#include "contract/contract_document.h"
#include "plan/compiled_plan.h"

namespace qv::test {

// members is raw JSON placed after the version. An empty string leaves out the comma as well, so
// the result stays valid JSON.
inline std::string v1_contract(const std::string& members) {
  return R"({"version": "quorvalent.contract.v1")" + (members.empty() ? "" : ", " + members) + "}";
}
inline std::string v2_contract(const std::string& members) {
  return R"({"version": "quorvalent.contract.v2")" + (members.empty() ? "" : ", " + members) + "}";
}

// Parse errors and compile errors both leave through this call, so a test that expects an error
// sees whichever comes first.
inline CompiledPlan compile_text(const std::string& contract, const SchemaRef& schema) {
  return compile_contract(parse_contract_document(contract), schema);
}

struct CompileErrorCase {
  std::string contract;
  ErrorCode code;
  std::string message;
  std::string path;
};

// N is deduced from the array, so tables can grow without a separate count.
template <size_t N>
void expect_compile_errors(const SchemaRef& schema, const CompileErrorCase (&cases)[N]) {
  for (const CompileErrorCase& c : cases) {
    // Failures are raised inside the shared helper, so the trace is what tells which contract was
    // at fault.
    SCOPED_TRACE(c.contract);
    expect_contract_error([&] { (void)compile_text(c.contract, schema); }, c.code, c.message, c.path);
  }
}

}  // namespace qv::test
