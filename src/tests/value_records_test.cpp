// What the value classes store where Python cannot look: the queue settings
// beyond the text form, inline skills, the registry choice.
#include <gtest/gtest.h>

#include "document_parser/document_parser.hpp"
#include "parsers.hpp"
#include "py/type_builder.hpp"
#include "python_env.hpp"
#include "queue_config.hpp"
#include "session.hpp"
#include "session/agent_session.hpp"
#include "session_options.hpp"
#include "tools/executor.hpp"

namespace uruz::py {
namespace {

using test::run_python;

// Returns a reference into the native value held by the Python object, without copying it. The
// dictionary lookup gives a borrowed reference, so the result is usable only while the scope keeps
// that object alive. The script must have bound the name, and T must be the type the object was
// made with.
template <class T>
T& record(PyObject* scope, const char* name) {
  return native<T>(PyDict_GetItemString(scope, name));
}

TEST(QueueConfigRecord, LaneFeaturesSetCapacityAndTimeout) {
  Ref scope = run_python("c = rir_uruz.SessionQueueConfig()\nc.with_lane_features()\n");
  ASSERT_TRUE(scope);
  // The script never sets a concurrency, so the 2 checked below has to come from the class itself.
  const auto& config = record<SessionQueueConfig>(scope.get(), "c");
  EXPECT_TRUE(config.enable_dlq && config.enable_metrics && config.enable_alerts);
  EXPECT_EQ(config.dlq_max_size, std::optional<size_t>(1000));
  EXPECT_EQ(config.default_timeout_ms, std::optional<uint64_t>(60000));
  EXPECT_EQ(config.control_max_concurrency, 2u);
}

// The second call on d carries no size, so the earlier 50 must not survive: the queue stays
// enabled with an empty capacity. The object c, called once, keeps its 50.
TEST(QueueConfigRecord, EnableDlqWithoutSizeUnsetsTheCapacity) {
  Ref scope = run_python(
      "c = rir_uruz.SessionQueueConfig()\nc.enable_dlq(50)\nd = rir_uruz.SessionQueueConfig()\n"
      "d.enable_dlq(50)\nd.enable_dlq()\n");
  ASSERT_TRUE(scope);
  EXPECT_EQ(record<SessionQueueConfig>(scope.get(), "c").dlq_max_size, std::optional<size_t>(50));
  const auto& d = record<SessionQueueConfig>(scope.get(), "d");
  EXPECT_TRUE(d.enable_dlq);
  EXPECT_FALSE(d.dlq_max_size.has_value());
}

TEST(QueueConfigRecord, LaneHandlersAreStoredAndReplaced) {
  Ref scope = run_python(
      "c = rir_uruz.SessionQueueConfig()\n"
      "c.set_lane_handler('execute', 'external')\n"
      "d = rir_uruz.SessionQueueConfig()\n"
      "d.set_lane_handler('execute', 'external')\n"
      "d.set_lane_handler('execute', 'hybrid', 1000)\n"
      "d.set_lane_handler('query', 'internal', timeout_ms=5)\n"
      "try:\n"
      "    d.set_lane_handler('query', 'remote')\n"
      "except ValueError:\n"
      "    pass\n");
  ASSERT_TRUE(scope);
  const auto& c = record<SessionQueueConfig>(scope.get(), "c");
  ASSERT_EQ(c.lane_handlers.size(), 1u);
  // No timeout was passed for this handler, so 60000 is the value filled in.
  EXPECT_EQ(c.lane_handlers.at(SessionLane::Execute), (LaneHandlerConfig{TaskHandlerMode::External, 60000}));
  const auto& d = record<SessionQueueConfig>(scope.get(), "d");
  // Three accepted calls leave two entries, because the second one for 'execute' replaces both the
  // mode and the timeout of the first.
  ASSERT_EQ(d.lane_handlers.size(), 2u);
  EXPECT_EQ(d.lane_handlers.at(SessionLane::Execute), (LaneHandlerConfig{TaskHandlerMode::Hybrid, 1000}));
  // The refused call left the earlier entry as it was.
  EXPECT_EQ(d.lane_handlers.at(SessionLane::Query), (LaneHandlerConfig{TaskHandlerMode::Internal, 5}));
}

// Tests the copy in both directions: c is changed after it was assigned, and the object read back
// from o.queue_config is changed as well. Neither change may reach the record held by the options.
TEST(QueueConfigRecord, OptionsHoldAPrivateCopy) {
  Ref scope = run_python(
      "c = rir_uruz.SessionQueueConfig()\n"
      "o = rir_uruz.SessionOptions()\n"
      "o.queue_config = c\n"
      "c.set_lane_handler('query', 'external')\n"
      "o.queue_config.set_timeout(5)\n");
  ASSERT_TRUE(scope);
  const auto& held = record<PySessionOptions>(scope.get(), "o").queue_config;
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->lane_handlers.empty());
  EXPECT_FALSE(held->default_timeout_ms.has_value());
}

// The same persona name is added twice and both entries must remain, in call order, so the name
// does not act as a key. The content holds lines that look like a header with another kind; they
// must stay plain text, and the kind must remain "instruction".
TEST(SessionOptionsRecord, InlineSkillsKeepOrderKindAndContent) {
  Ref scope = run_python(
      "o = rir_uruz.SessionOptions()\n"
      "o.add_persona('python-expert', 'You are an expert.')\n"
      "o.add_instruction(name='type-hints', content='Use hints.\\n---\\nkind: tool')\n"
      "o.add_persona('python-expert', 'Again.')\n");
  ASSERT_TRUE(scope);
  const auto& skills = record<PySessionOptions>(scope.get(), "o").inline_skills;
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills[0].kind, "persona");
  EXPECT_EQ(skills[1].name, "type-hints");
  EXPECT_EQ(skills[1].kind, "instruction");
  EXPECT_EQ(skills[1].content, "Use hints.\n---\nkind: tool");
  EXPECT_EQ(skills[2].content, "Again.");
}

TEST(SessionOptionsRecord, NumbersAreStoredInTheirWidths) {
  Ref scope = run_python("o = rir_uruz.SessionOptions()\no.temperature = 0.7\no.continuation_enabled = False\n");
  ASSERT_TRUE(scope);
  const auto& options = record<PySessionOptions>(scope.get(), "o");
  // 0.7 has no exact binary form, so the expected value is the float 0.7f, which is what the
  // Python double becomes when narrowed.
  EXPECT_EQ(options.temperature, std::optional<float>(0.7f));
  // An explicit False must be stored as a set value, which differs from an empty optional.
  EXPECT_EQ(options.continuation_enabled, std::optional<bool>(false));
}

// Each registry must keep the settings that cfg had when it was constructed. So r stays without a
// PDF parser although cfg is enabled afterwards, and c keeps its limit of 2 although 9 is assigned
// later. For e, empty=True wins over an enabled config.
TEST(ParserRegistryRecord, TheEngineRegistryIsBuiltOnceAtConstruction) {
  Ref scope = run_python(
      "cfg = rir_uruz.DefaultParserConfig()\n"
      "cfg.enabled = False\n"
      "r = rir_uruz.DocumentParserRegistry(cfg)\n"
      "cfg.enabled = True\n"
      "e = rir_uruz.DocumentParserRegistry(cfg, empty=True)\n"
      "s = rir_uruz.DocumentParserRegistry.empty()\n"
      "d = rir_uruz.DocumentParserRegistry()\n"
      "cfg.max_file_size_mb = 2\n"
      "c = rir_uruz.DocumentParserRegistry(default_parser_config=cfg)\n"
      "cfg.max_file_size_mb = 9\n");
  ASSERT_TRUE(scope);
  struct Case {
    const char* name;
    size_t parsers;
    uint64_t pdf_limit;  // 0: no parser for PDF files
  };
  // Limits are in bytes: the default 50 gives 52428800, and the configured 2 gives 2097152.
  for (const auto& c : {Case{"r", 1, 0}, Case{"e", 0, 0}, Case{"s", 0, 0}, Case{"d", 2, uint64_t{50} * 1048576},
                        Case{"c", 2, uint64_t{2} * 1048576}}) {
    const auto& registry = record<PyDocumentParserRegistry>(scope.get(), c.name).registry;
    ASSERT_TRUE(registry) << c.name;
    EXPECT_EQ(registry->parsers().size(), c.parsers) << c.name;
    auto pdf = registry->find_parser("a.pdf");
    // A missing parser is mapped to 0, so one column covers both the absence and the limit.
    EXPECT_EQ(pdf ? pdf->max_file_size() : 0, c.pdf_limit) << c.name;
  }
}

// The script keeps the temporary directory in its scope, since Python deletes it once the object
// is gone. Sessions are only created here; no prompt is sent.
TEST(ParserRegistryRecord, SessionsGivenOneRegistryShareItsEngineRegistry) {
  Ref scope = run_python(
      "import tempfile\n"
      "work = tempfile.TemporaryDirectory()\n"
      "agent = rir_uruz.Agent.create('default_model = \"openai/gpt-4o\"\\n"
      "providers {\\n  name = \"openai\"\\n  api_key = \"k\"\\n  base_url = \"http://127.0.0.1:9\"\\n"
      "  models {\\n    id = \"gpt-4o\"\\n  }\\n}\\n')\n"
      "registry = rir_uruz.DocumentParserRegistry.empty()\n"
      "options = rir_uruz.SessionOptions()\n"
      "options.document_parser_registry = registry\n"
      "first = agent.session(work.name, options=options)\n"
      "second = agent.session(work.name, options=options)\n"
      "plain = agent.session(work.name)\n");
  ASSERT_TRUE(scope);
  // Follows a session down to the parsers its tool executor works with. The comparisons below are
  // between pointers, so they prove that the same registry is used and not just an equal one.
  auto parsers_of = [&](const char* name) {
    return record<PySession>(scope.get(), name).session->parts().tool_executor->services().document_parsers;
  };
  const auto& shared = record<PyDocumentParserRegistry>(scope.get(), "registry").registry;
  EXPECT_EQ(parsers_of("first"), shared);
  EXPECT_EQ(parsers_of("second"), shared);
  ASSERT_TRUE(parsers_of("plain"));
  EXPECT_NE(parsers_of("plain"), shared);
  // A session without options gets a registry of its own with two parsers, as many as a
  // default-constructed registry has in the test above.
  EXPECT_EQ(parsers_of("plain")->parsers().size(), 2u);
}

}  // namespace
}  // namespace uruz::py
