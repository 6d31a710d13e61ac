/*
 * Checks the step that turns HCL text into JSON, before any of it is read into a record. The
 * tables pair a piece of HCL with the JSON expected for it and cover renamed keys, repeated
 * blocks, env() calls, literals and heredocs. Expressions that cannot be evaluated come back as
 * their source text, so many rows expect their own input. Tests that use env() prepare the
 * variables first, since the lookup happens during the conversion.
 */
#include "config/hcl_json.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.hpp"

namespace uruz::hcl {
namespace {

Json convert(const std::string& text) { return hcl_to_json(text); }

TEST(HclToJson, ConvertsTheWorkedExamples) {
  setenv("URUZ_TEST_LLM_KEY", "sk-from-env", 1);
  struct Case {
    std::string hcl;
    std::string json;
  };
  // Block labels such as "main" are dropped, and a lone providers or models block still becomes a
  // list. In the search row the second block replaces the first as a whole, so timeout is gone
  // from the result and not merged in.
  const std::vector<Case> cases = {
      {R"(default_model = "openai/gpt-4o")", R"({"defaultModel": "openai/gpt-4o"})"},
      {"max_tool_rounds = 30", R"({"maxToolRounds": 30})"},
      {R"(providers "main" {
  name = "openai"
  api_key = env("URUZ_TEST_LLM_KEY")
  models {
    id = "gpt-4o"
    tool_call = true
    limit {
      context = 128000
      output = 16384
    }
  }
})",
       R"({"providers": [{"name": "openai", "apiKey": "sk-from-env", "models": [{"id": "gpt-4o",
           "toolCall": true, "limit": {"context": 128000, "output": 16384}}]}]})"},
      {R"(mcp_servers {
  name = "files"
  env {
    LOG_LEVEL = "debug"
  }
})",
       R"({"mcpServers": [{"name": "files", "env": {"LOG_LEVEL": "debug"}}]})"},
      {"search {\n  timeout = 20\n}\nsearch {\n  health {\n    max_failures = 5\n  }\n}",
       R"({"search": {"health": {"maxFailures": 5}}})"},
      {R"(greeting = "hi ${name}")", R"({"greeting": "hi ${name}"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.hcl), Json::parse(c.json)) << c.hcl;
}

TEST(HclToJson, UnsetVariableInTheWorkedExampleGivesNull) {
  unsetenv("URUZ_TEST_UNSET_KEY");
  // The key stays in the output with a null value, so a later reader can tell an unset variable
  // from a key that was never written.
  Json out = convert("providers \"x\" {\n name = \"openai\"\n api_key = env(\"URUZ_TEST_UNSET_KEY\")\n}");
  EXPECT_EQ(out, Json::parse(R"({"providers": [{"name": "openai", "apiKey": null}]})"));
}

TEST(SnakeToCamel, FollowsTheNameRule) {
  struct Case {
    std::string in, want;
  };
  // Underscores are removed and the next character is upper-cased, so two in a row still give one
  // capital and a leading one capitalises the first letter. A digit has no upper case, hence x1.
  // Letters elsewhere keep their case. The sharp s literal is split in two because e is a hex
  // digit and would be taken into the escape before it.
  for (const auto& [in, want] : std::vector<Case>{
           {"max_tool_rounds", "maxToolRounds"},
           {"a__b", "aB"},
           {"_a", "A"},
           {"trailing_", "trailing"},
           {"API_key", "APIKey"},
           {"alreadyCamel", "alreadyCamel"},
           {"plain", "plain"},
           {"", ""},
           {"___", ""},
           {"x_1", "x1"},
           {"a_\xC3\xA9t\xC3\xA9", "a\xC3\x89t\xC3\xA9"},  // a_été -> aÉté
           {"stra_\xC3\x9F"
            "e",
            "straSSe"},                  // a sharp s upper-cases to two letters
           {"k_\xD0\xB4", "k\xD0\x94"},  // Cyrillic д -> Д
       }) {
    EXPECT_EQ(snake_to_camel(in), want) << in;
  }
}

TEST(HclToJson, EnvReadsTheEnvironmentAndLogsMalformedCalls) {
  setenv("URUZ_TEST_ENV_SET", "value-1", 1);
  unsetenv("URUZ_TEST_ENV_UNSET");
  // These bytes are not valid UTF-8 and could not stand in a JSON string; the expected result
  // treats the variable as unset.
  setenv("URUZ_TEST_ENV_BAD_UTF8", "\xff\xfe", 1);
  struct Case {
    std::string expr;
    Json want;
    log::Level level;
    std::string line;  // empty: no line expected
  };
  // A call without a plain string argument gives null and a warning, while an unset variable gives
  // null and just a debug line. Further arguments and a namespace in front are ignored. Another
  // function becomes a string of its name with empty parentheses, its arguments dropped.
  const std::vector<Case> cases = {
      {R"(env("URUZ_TEST_ENV_SET"))", "value-1", log::Level::Debug, ""},
      {R"(env("URUZ_TEST_ENV_UNSET"))", nullptr, log::Level::Debug,
       R"(env("URUZ_TEST_ENV_UNSET") is not set, returning null)"},
      {R"(env("URUZ_TEST_ENV_BAD_UTF8"))", nullptr, log::Level::Debug,
       R"(env("URUZ_TEST_ENV_BAD_UTF8") is not set, returning null)"},
      {"env()", nullptr, log::Level::Warn, "env() called with no arguments"},
      {"env(var.name)", nullptr, log::Level::Warn, "env() expects a string argument, got: var.name"},
      {R"(env("A${b}"))", nullptr, log::Level::Warn, R"(env() expects a string argument, got: "A${b}")"},
      {R"(env("URUZ_TEST_ENV_SET", "ignored"))", "value-1", log::Level::Debug, ""},
      {R"(std::env("URUZ_TEST_ENV_SET"))", "value-1", log::Level::Debug, ""},
      {"upper(\"x\")", "upper()", log::Level::Warn, "Unsupported HCL function: upper()"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps a line logged by an earlier row from satisfying this one.
    log::LogCapture capture;
    Json out = convert("v = " + c.expr);
    EXPECT_EQ(out["v"], c.want) << c.expr;
    if (!c.line.empty()) {
      EXPECT_TRUE(capture.contains(c.level, c.line)) << c.expr;
    }
  }
}

// A bare env() call is evaluated, but within a quoted template it remains source text, so a key
// cannot be pieced together this way even though the variable is set.
TEST(HclToJson, EnvInsideATemplateStaysText) {
  setenv("URUZ_TEST_ENV_SET", "value-1", 1);
  EXPECT_EQ(convert(R"(v = "key-${env("URUZ_TEST_ENV_SET")}")")["v"], R"(key-${env("URUZ_TEST_ENV_SET")})");
}

TEST(HclToJson, CollectsRepeatedBlocksByTheRules) {
  struct Case {
    std::string hcl;
    std::string json;
  };
  // Whether blocks are collected depends on the identifier as written, before it is renamed. A
  // single providers block already gives a list of one, whereas a single memory block gives a
  // plain object.
  const std::vector<Case> cases = {
      // Two blocks form a list in source order; labels are dropped.
      {"providers \"a\" {\n name = \"one\"\n}\nproviders {\n name = \"two\"\n}",
       R"({"providers": [{"name": "one"}, {"name": "two"}]})"},
      {"providers {\n name = \"only\"\n}", R"({"providers": [{"name": "only"}]})"},
      // An empty list attribute takes the blocks; a string attribute drops them.
      {"providers = []\nproviders {\n name = \"b\"\n}", R"({"providers": [{"name": "b"}]})"},
      {"providers = \"text\"\nproviders {\n name = \"b\"\n}", R"({"providers": "text"})"},
      // `models` collects at any level, `mcp_servers` under its camelCase key.
      {"models {\n id = \"m\"\n}", R"({"models": [{"id": "m"}]})"},
      {"mcp_servers {\n name = \"a\"\n}\nmcp_servers {\n name = \"b\"\n}",
       R"({"mcpServers": [{"name": "a"}, {"name": "b"}]})"},
      // Written in camelCase the identifier is not one of the collected names.
      {"mcpServers {\n name = \"a\"\n}\nmcpServers {\n name = \"b\"\n}", R"({"mcpServers": {"name": "b"}})"},
      // A block wins over an attribute of the same key; later blocks replace earlier ones.
      {"queue {\n enable_dlq = true\n}\nqueue = 5", R"({"queue": {"enableDlq": true}})"},
      {"memory {\n max_working = 1\n}\nmemory {\n max_short_term = 2\n}", R"({"memory": {"maxShortTerm": 2}})"},
      // The last attribute of a name wins.
      {"a = 1\na = 2", R"({"a": 2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.hcl), Json::parse(c.json)) << c.hcl;
}

TEST(HclToJson, KeepsNamesInsideEnvAndHeadersButConvertsNestedBodies) {
  // The exemption reaches one level: names directly inside headers and env stay as written,
  // inner_block among them, but in the body of that block some_name becomes someName.
  Json out = convert(R"(mcp_servers {
  transport {
    headers {
      X_Api_Key = "secret"
      inner_block {
        some_name = 1
      }
    }
  }
  env {
    LOG_LEVEL = "debug"
  }
})");
  EXPECT_EQ(out, Json::parse(R"({"mcpServers": [{"transport": {"headers": {"X_Api_Key": "secret",
      "inner_block": {"someName": 1}}}, "env": {"LOG_LEVEL": "debug"}}]})"));
}

TEST(HclToJson, LeavesObjectExpressionKeysUntouched) {
  // The same kind of data is written once as an object value and once as blocks. The object's keys
  // stay as they are at each depth, and a computed key even keeps its parentheses; block and
  // attribute names are converted, so timeout_ms turns into timeoutMs.
  Json out = convert(R"(queue = {
  lane_handlers = { Execute = { mode = "External", timeout_ms = 5000 } }
  "quoted_key" = 1
  (computed_key) = 2
}
nested_block {
  lane_handlers {
    Execute {
      timeout_ms = 1
    }
  }
})");
  // The delimiter J is needed because the text holds a parenthesis followed by a quote, which
  // would end a plain raw string early.
  EXPECT_EQ(out, Json::parse(R"J({"queue": {"lane_handlers": {"Execute": {"mode": "External", "timeout_ms": 5000}},
      "quoted_key": 1, "(computed_key)": 2},
      "nestedBlock": {"laneHandlers": {"Execute": {"timeoutMs": 1}}}})J"));
}

TEST(HclToJson, ConvertsLiteralsAndRendersOtherExpressionsAsText) {
  struct Case {
    std::string expr;
    Json want;
  };
  // Integers stay exact up to 9223372036854775807; one more is read as floating point, and 1e400
  // is too large even for that and becomes null. A doubled $$ or %% is reduced to one in a plain
  // string, but a string with a real template in it is kept as written, doubled signs included.
  // Parentheses are enough to make an expression: (1) is text, not a number.
  const std::vector<Case> cases = {
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {"42", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 9223372036854775808.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"1.5", 1.5},
      {"2.0", 2.0},
      {"1e3", 1000.0},
      {"1e400", nullptr},
      {R"("a\tb\n\"q\" \\ \u00e9 \U0001F600")", "a\tb\n\"q\" \\ \xC3\xA9 \xF0\x9F\x98\x80"},
      {R"("$${literal}")", "${literal}"},
      {R"("%%{literal}")", "%{literal}"},
      {R"("a ${x} $${y}")", "a ${x} $${y}"},
      {R"("%{ if x }yes%{ else }no%{ endif }")", "%{ if x }yes%{ else }no%{ endif }"},
      {R"("${~ x ~}")", "${~ x ~}"},
      {"[1, \"two\", [true]]", Json::parse(R"([1, "two", [true]])")},
      {"{ a = 1, b = \"x\" }", Json::parse(R"({"a": 1, "b": "x"})")},
      {"{ a = 1, a = 2 }", Json::parse(R"({"a": 2})")},
      {"var.name", "var.name"},
      {"a.b[0].c", "a.b[0].c"},
      {"list[*].id", "list[*].id"},
      {"list.*.id", "list.*.id"},
      {"a.0.1", "a.0.1"},
      {"(1)", "(1)"},
      {"x ? 1 : 2", "x ? 1 : 2"},
      {"1 + 2 * 3", "1 + 2 * 3"},
      {"a >= b && !c || d != e", "a >= b && !c || d != e"},
      {"-x", "-x"},
      {"[for s in list : upper(s) if s != \"\"]", "[for s in list : upper(s) if s != \"\"]"},
      {"{for k, v in map : k => v...}", "{for k, v in map : k => v...}"},
      {"[1, env(\"URUZ_TEST_ENV_SURELY_UNSET\")]", Json::parse("[1, null]")},
  };
  // The table merely holds the call as text, so unsetting the variable here still comes before the
  // conversion in the loop.
  unsetenv("URUZ_TEST_ENV_SURELY_UNSET");
  for (const auto& c : cases) EXPECT_EQ(convert("v = " + c.expr)["v"], c.want) << c.expr;
}

TEST(HclToJson, HeredocsBecomeTheirBodyText) {
  struct Case {
    std::string hcl;
    std::string want;
  };
  // The body keeps its last newline, even if the text ends right after the closing marker, and
  // backslashes are not escapes. With <<- the shared indentation is removed: lines indented by 4,
  // 6 and 4 end up at 0, 2 and 0, and the blank line does not lower that shared amount.
  const std::vector<Case> cases = {
      {"v = <<EOT\nline one\n  line ${two}\nEOT\n", "line one\n  line ${two}\n"},
      {"v = <<-EOT\n    indented\n      more\n\n    back\n    EOT\n", "indented\n  more\n\nback\n"},
      {"v = <<EOT\nEOT\n", ""},
      {"v = <<EOT\nno \\n escapes \"here\"\nEOT", "no \\n escapes \"here\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.hcl)["v"], c.want) << c.hcl;
}

}  // namespace
}  // namespace uruz::hcl
