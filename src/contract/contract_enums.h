// The enumerations of contract documents, in variant order, with their JSON names.
//
// Each is read by read_enum<E> (typed_reader.h): "reject" and {"reject": null} both read as NanPolicy::Reject; a
// name is matched byte for byte. The variant order is the order of the expectation list in "unknown variant"
// messages and the code that the plan digest hashes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "contract/typed_reader.h"

namespace qv {

enum class ContractVersion : uint8_t { V1, V2 };
enum class ContractStatus : uint8_t { Active, Draft };
enum class NanPolicy : uint8_t { Reject, Allow };
enum class CompareOp : uint8_t { Eq, Ne, Lt, Lte, Gt, Gte };
enum class CompareNulls : uint8_t { Skip, Fail, Equal };
enum class ExclusiveMode : uint8_t { AtMostOne, ExactlyOne };
enum class MonotonicDirection : uint8_t { Increasing, StrictlyIncreasing, Decreasing, StrictlyDecreasing };
enum class RuleNulls : uint8_t { Skip, Reject };
enum class KeyNulls : uint8_t { Equal, Reject };

inline constexpr std::string_view kContractV1Tag = "quorvalent.contract.v1";
inline constexpr std::string_view kContractV2Tag = "quorvalent.contract.v2";

template <>
struct EnumNames<ContractVersion> {
  static constexpr std::array<std::string_view, 2> names{kContractV1Tag, kContractV2Tag};
};
template <>
struct EnumNames<ContractStatus> {
  static constexpr std::array<std::string_view, 2> names{"active", "draft"};
};
template <>
struct EnumNames<NanPolicy> {
  static constexpr std::array<std::string_view, 2> names{"reject", "allow"};
};
template <>
struct EnumNames<CompareOp> {
  static constexpr std::array<std::string_view, 6> names{"eq", "ne", "lt", "lte", "gt", "gte"};
};
template <>
struct EnumNames<CompareNulls> {
  static constexpr std::array<std::string_view, 3> names{"skip", "fail", "equal"};
};
template <>
struct EnumNames<ExclusiveMode> {
  static constexpr std::array<std::string_view, 2> names{"at_most_one", "exactly_one"};
};
template <>
struct EnumNames<MonotonicDirection> {
  static constexpr std::array<std::string_view, 4> names{"increasing", "strictly_increasing", "decreasing",
                                                         "strictly_decreasing"};
};
template <>
struct EnumNames<RuleNulls> {
  static constexpr std::array<std::string_view, 2> names{"skip", "reject"};
};
template <>
struct EnumNames<KeyNulls> {
  static constexpr std::array<std::string_view, 2> names{"equal", "reject"};
};

}  // namespace qv
