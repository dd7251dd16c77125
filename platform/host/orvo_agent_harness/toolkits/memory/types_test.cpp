/*
 * Checks the memory record types: the text of each enum value, and that as<T>() finds a record's
 * kind by its class. It also checks that clone copies deeply and keeps a derived class, that
 * to_dict lists the common fields before the kind's fields, and that metadata_mapping throws
 * TypeError on metadata that is not an object.
 */
#include "orvo_agent_harness/toolkits/memory/types.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "support/errors.hpp"
#include "support/json_text.hpp"

namespace {

namespace mem = orvo_agent_harness::toolkits::memory;

TEST(MemoryTypes, ValuesAreTheHostTexts) {
  EXPECT_EQ(mem::value(mem::MemoryType::SEMANTIC), "semantic");
  EXPECT_EQ(mem::value(mem::MemoryType::EPISODIC), "episodic");
  EXPECT_EQ(mem::value(mem::MemoryType::PROCEDURAL), "procedural");
  EXPECT_EQ(mem::value(mem::MemoryStatus::ACTIVE), "active");
  EXPECT_EQ(mem::value(mem::MemoryStatus::DISABLED), "disabled");
  EXPECT_EQ(mem::value(mem::RuleSource::AGENT_SELF), "agent_self");
}

// Overrides clone so a copy keeps this class; without it, SemanticMemory::clone would slice the
// copy down to SemanticMemory.
struct DerivedSemantic : mem::SemanticMemory {
  mem::MemoryPtr clone() const override { return std::make_shared<DerivedSemantic>(*this); }
};

TEST(MemoryTypes, KindsAreToldApartByClassAndCloneDeeply) {
  auto derived = std::make_shared<DerivedSemantic>();
  derived->metadata["k"] = "v";
  mem::MemoryPtr copy = derived->clone();
  // Changing the copy leaves the original's "v", showing that the metadata is copied rather than
  // shared.
  copy->metadata["k"] = "changed";
  EXPECT_EQ(derived->metadata["k"], "v");
  EXPECT_NE(copy->as<mem::SemanticMemory>(), nullptr);
  EXPECT_NE(copy->as<DerivedSemantic>(), nullptr);
  EXPECT_EQ(copy->as<mem::EpisodicMemory>(), nullptr);
  EXPECT_EQ(copy->memory_type(), mem::MemoryType::SEMANTIC);
}

TEST(MemoryTypes, ToDictListsCommonThenKindFields) {
  mem::ProceduralMemory rule;
  rule.id = "r1";
  rule.content = "c";
  // A fixed timestamp makes the ISO texts exact. The fields left unset show their defaults: empty
  // action and reasoning, importance 0.5, status active and an empty namespace.
  rule.created_at = support::DateTime{2025, 1, 2, 3, 4, 5, 0, 0};
  rule.updated_at = rule.created_at;
  rule.trigger = "t";
  rule.source = mem::RuleSource::AGENT_SELF;
  rule.priority = 10;
  EXPECT_EQ(
      support::dump_json(rule.to_dict()),
      R"({"id": "r1", "memory_type": "procedural", "content": "c", "created_at": "2025-01-02T03:04:05+00:00", )"
      R"("updated_at": "2025-01-02T03:04:05+00:00", "metadata": {}, "tags": [], "scope": {"primary_namespace": ""}, )"
      R"("importance": 0.5, "status": "active", "trigger": "t", "action": "", "reasoning": "", )"
      R"("source": "agent_self", "priority": 10})");
}

TEST(MemoryTypes, MetadataMappingIsTheMappingOrATypeError) {
  mem::SemanticMemory record;
  record.id = "m1";
  record.metadata_mapping()["k"] = 1;
  EXPECT_EQ(record.metadata, (support::Value{{"k", 1}}));
  // An array is not a mapping, so the const accessor must throw.
  record.metadata = support::Value::array();
  try {
    std::as_const(record).metadata_mapping();
    ADD_FAILURE() << "no error";
  } catch (const support::TypeError& e) {
    EXPECT_STREQ(e.what(), "metadata of memory 'm1' is not a mapping");
  }
}

}  // namespace
