// The partition manifest: its checks in order with their messages, the records made from fingerprints, and what
// the root digest covers.
#include "evidence/partition_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "evidence/evidence_fixture.h"

namespace qv::test {
namespace {

// The accepted case in the table shows that these four texts pass the digest checks, so an
// expected message can come only from the edit or the argument that a case changes.
const std::string kSchema = "qv-schema-v1:" + hex64('c');
const std::string kContract = "qv-contract-v2:" + hex64('a');
const std::string kPlan = "qv-plan-v2:" + hex64('b');
const std::string kGlobal = "qv-result-v1:" + hex64('1');
const ResourceLimits kLimits{536870912, 4294967296, 100000, 100};

// Builds a valid record through digest_partition_result, so the digests under test come from the
// real code. The fingerprint bytes count up from the seed: seed 3 gives 3, 4, 5 and so on, with
// byte 31 equal to 34. Different seeds therefore give different fingerprints for records that
// share schema, contract and plan.
PartitionEvidence record(uint64_t index, uint64_t rows, uint8_t seed) {
  std::optional<DatasetFingerprint> slot = DatasetFingerprint{{}, rows, FingerprintVersion::V2};
  for (size_t i = 0; i < slot->digest.size(); ++i) slot->digest[i] = static_cast<uint8_t>(seed + i);
  PartitionEvidence made = digest_partition_result(index, slot, kSchema, kContract, kPlan);
  // The call has to empty the caller's optional, so a fingerprint cannot be turned into a second
  // record from the same slot.
  EXPECT_FALSE(slot.has_value());
  return made;
}

// The middle record has zero rows, so an empty partition is part of the valid baseline. Indices
// start at 0 and rise by one.
std::vector<PartitionEvidence> three_records() { return {record(0, 3, 1), record(1, 0, 2), record(2, 5, 3)}; }

// Returns the message of the ReceiptInvalid error, or "accepted" when nothing is thrown. Both
// arguments are taken by value, so the lambda may move them away without touching the caller's
// data.
std::string manifest_error(std::vector<PartitionEvidence> records, std::string global = kGlobal) {
  return error_text([&] { build_partition_manifest(std::move(records), std::move(global), kLimits); },
                    ErrorCode::ReceiptInvalid);
}

using Edit = std::function<void(std::vector<PartitionEvidence>&)>;
// One change to a fresh set of three valid records, and the exact text it must lead to.
struct Case {
  const char* name;
  Edit edit;
  const char* message;
};

// The table below stores c_str() pointers into this string, so it must be defined above the table
// and must not be modified: objects at namespace scope in one file are initialized from top to
// bottom.
const std::string kMalformedHex = "Evidence partition schema digest must contain 64 lowercase hexadecimal characters";

// Cases with a single fault pin the wording; cases with two faults pin which check wins. The cases
// for a prefix and for a length or letter case are separate because the schema and result digests
// have a message for each, while the contract and plan digests have one message for both.
const Case kCases[] = {
    {"made records", [](auto&) {}, "accepted"},
    {"first index 1", [](auto& r) { r[0].index = 1; },
     "Partition indices must be contiguous, unique, and logically ordered"},
    {"repeated index", [](auto& r) { r[2].index = 1; },
     "Partition indices must be contiguous, unique, and logically ordered"},
    {"swapped order", [](auto& r) { std::swap(r[1], r[2]); },
     "Partition indices must be contiguous, unique, and logically ordered"},
    {"v1 fingerprint", [](auto& r) { r[1].fingerprint_version = FingerprintVersion::V1; },
     "Partition evidence requires V2 fingerprints"},
    {"v1 and wrong index",
     [](auto& r) {
       // This record has two faults. The expected message is the one about indices, so within a
       // record the index is checked before the fingerprint version.
       r[1].fingerprint_version = FingerprintVersion::V1;
       r[1].index = 7;
     },
     "Partition indices must be contiguous, unique, and logically ordered"},
    {"schema prefix", [](auto& r) { r[0].schema_digest = "qv-schema-v2:" + hex64('c'); },
     "Evidence partition schema digest has the wrong prefix"},
    {"schema short", [](auto& r) { r[0].schema_digest = "qv-schema"; },
     "Evidence partition schema digest has the wrong prefix"},
    {"schema upper", [](auto& r) { r[0].schema_digest = "qv-schema-v1:" + hex64('C'); }, kMalformedHex.c_str()},
    {"schema 63", [](auto& r) { r[0].schema_digest.pop_back(); }, kMalformedHex.c_str()},
    {"schema 65", [](auto& r) { r[0].schema_digest += "c"; }, kMalformedHex.c_str()},
    {"contract v3", [](auto& r) { r[0].contract_source_digest = "qv-contract-v3:" + hex64('a'); },
     "Evidence partition contract source digest has an unsupported prefix or malformed digest"},
    {"contract upper", [](auto& r) { r[0].contract_source_digest = "qv-contract-v1:" + hex64('A'); },
     "Evidence partition contract source digest has an unsupported prefix or malformed digest"},
    {"plan 63", [](auto& r) { r[0].compiled_plan_digest.pop_back(); },
     "Evidence partition compiled plan digest has an unsupported prefix or malformed digest"},
    {"result prefix", [](auto& r) { r[2].result_digest = "qv-result-v1:" + hex64('d'); },
     "Evidence partition result digest has the wrong prefix"},
    {"result 65", [](auto& r) { r[2].result_digest += "0"; },
     "Evidence partition result digest must contain 64 lowercase hexadecimal characters"},
    {"other schema", [](auto& r) { r[1].schema_digest = "qv-schema-v1:" + hex64('e'); },
     "Every partition must bind the same schema, contract, and compiled plan"},
    {"other contract version", [](auto& r) { r[2].contract_source_digest = "qv-contract-v1:" + hex64('a'); },
     "Every partition must bind the same schema, contract, and compiled plan"},
    {"other plan", [](auto& r) { r[1].compiled_plan_digest = "qv-plan-v1:" + hex64('b'); },
     "Every partition must bind the same schema, contract, and compiled plan"},
    // Records that differ only in what partitions differ in are accepted; the result digest is not recomputed.
    {"rows and bytes differ",
     [](auto& r) {
       r[1].rows = 99;
       // Two partitions may carry the same fingerprint, as partitions with equal content would.
       r[1].fingerprint_digest = r[2].fingerprint_digest;
     },
     "accepted"},
    // An earlier record's fault is found before a later record is looked at.
    {"earlier record first",
     [](auto& r) {
       // If all indices were checked in a first pass, index 9 would be reported. The expected
       // message names the result digest of record 1, so the records are checked one after
       // another.
       r[2].index = 9;
       r[1].result_digest = "";
     },
     "Evidence partition result digest has the wrong prefix"},
};

TEST(PartitionManifest, ChecksInOrder) {
  for (const Case& c : kCases) {
    // The edits change the records in place, so a shared set would carry one case's fault into the
    // next.
    std::vector<PartitionEvidence> records = three_records();
    c.edit(records);
    EXPECT_EQ(manifest_error(std::move(records)), c.message) << c.name;
  }
  EXPECT_EQ(manifest_error({}), "Partition manifest must contain at least one partition");
  // Both arguments are wrong here. The message about the empty list shows that emptiness is tested
  // before the global digest.
  EXPECT_EQ(manifest_error({}, "bad"), "Partition manifest must contain at least one partition");
  // The global digest is checked before any record.
  std::vector<PartitionEvidence> bad = three_records();
  // Index 4 would be refused by itself, so a message about the global digest below proves that the
  // records had not been reached yet.
  bad[0].index = 4;
  // The list is copied into the call, not moved, because the next check needs it again.
  EXPECT_EQ(manifest_error(bad, "qv-report-v1:" + hex64('1')),
            "Evidence global partition result digest has the wrong prefix");
  EXPECT_EQ(manifest_error(bad, "qv-result-v1:" + hex64('F')),
            "Evidence global partition result digest must contain 64 lowercase hexadecimal characters");
}

// A slot with no fingerprint is reported as CorruptPartition, unlike the ReceiptInvalid errors of
// the manifest checks, and the message carries the index passed in, here 4.
TEST(PartitionManifest, EmptySlotIsCorruptData) {
  std::optional<DatasetFingerprint> slot;
  EXPECT_EQ(error_text([&] { digest_partition_result(4, slot, kSchema, kContract, kPlan); },
                       ErrorCode::CorruptPartition),
            "partition fingerprint 4 was not finalized");
}

// Rebuilds the manifest after one small change at a time and requires a root digest different from
// the baseline's. An input left out of the hash would give the baseline digest again and fail at
// its position in the list.
TEST(PartitionManifest, RootDigestCoversEveryMember) {
  const PartitionManifest base = build_partition_manifest(three_records(), kGlobal, kLimits);
  // The length fits a 21-character prefix followed by 64 hexadecimal digits.
  EXPECT_EQ(base.root_digest.size(), 85u);
  // The records are kept as given and in the given order.
  EXPECT_EQ(base.partitions, three_records());
  // Each edit must leave the manifest valid, because a refused one throws and yields no digest to
  // compare. That is why the result digest has its last character switched between 0 and 1, which
  // stays lowercase hexadecimal, and why the last record is the one removed, which leaves indices
  // 0 and 1.
  std::vector<std::function<void(std::vector<PartitionEvidence>&, std::string&, ResourceLimits&)>> edits = {
      [](auto& r, auto&, auto&) { r[2].rows = 6; },
      [](auto& r, auto&, auto&) { r[0].fingerprint_digest[31] ^= 1; },
      [](auto& r, auto&, auto&) { r[1].result_digest.back() = r[1].result_digest.back() == '0' ? '1' : '0'; },
      [](auto& r, auto&, auto&) { r.pop_back(); },
      [](auto&, auto& g, auto&) { g = "qv-result-v1:" + hex64('2'); },
      [](auto&, auto&, auto& l) { l.max_memory_bytes += 1; },
      [](auto&, auto&, auto& l) { l.max_temp_bytes += 1; },
      [](auto&, auto&, auto& l) { l.max_output_records += 1; },
      [](auto&, auto&, auto& l) { l.max_samples += 1; },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    // Records, global digest and limits all start again from the baseline, so a difference in the
    // root digest comes from this edit alone.
    std::vector<PartitionEvidence> records = three_records();
    std::string global = kGlobal;
    ResourceLimits limits = kLimits;
    edits[i](records, global, limits);
    EXPECT_NE(build_partition_manifest(std::move(records), global, limits).root_digest, base.root_digest) << i;
  }
}

// Reads the names in the order the document yields them and compares with a sorted list, so both a
// renamed member and a changed order fail.
TEST(PartitionManifest, DocumentMembersInNameOrder) {
  const JsonValue document = manifest_to_value(build_partition_manifest({record(0, 3, 1)}, kGlobal, kLimits));
  std::vector<std::string> names;
  for (const auto& [name, value] : document.as_object()) names.emplace_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"global_result_digest", "partitions", "resources", "root_digest",
                                             "schema"}));
  // The same list is reused for the members of the first partition entry, which must be in name
  // order too.
  names.clear();
  for (const auto& [name, value] : document.find("partitions")->as_array()[0].as_object()) names.emplace_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"compiled_plan_digest", "contract_source_digest", "fingerprint_digest",
                                             "fingerprint_version", "index", "result_digest", "rows",
                                             "schema_digest"}));
}

}  // namespace
}  // namespace qv::test
