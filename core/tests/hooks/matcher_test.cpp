#include "hooks/matcher.hpp"

#include <gtest/gtest.h>

#include "hooks/events.hpp"

namespace uruz {
namespace {

TEST(HookGlob, MatchesTheTableOfPatterns) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  };
  const Case cases[] = {
      {"*.rs", "src/main.rs", true},
      {"*.rs", "src\\deep\\main.rs", true},
      {"*.rs", "main.rsx", false},
      {"*", "anything/at/all", true},
      {"*", "", true},
      {"**", "a/b", false},  // suffix rule: must end with "*"
      {"**", "star*", true},
      {"src/**/*.rs", "src/main.rs", true},
      {"src/**/*.rs", "src/a/b/main.rs", true},
      {"src/**/*.rs", "lib/main.rs", false},
      {"src/*.rs", "src/a/main.rs", false},  // one star never crosses "/"
      {"src/*.rs", "src\\main.rs", true},
      {"src/**", "src/a/b", true},
      {"file.txt", "fileXtxt", false},  // "." is literal
      {"file?.txt", "fil.txt", true},   // "?" keeps its expression meaning
      {"dir/[ab].md", "dir/b.md", true},
      {"dir/[ab.md", "dir/[ab.md", true},  // does not compile: exact equality
      {"dir/[ab.md", "dir/a.md", false},
      {"/abs/*.md", "/abs/x.md", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HookMatcher::glob_match(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
}

HookEvent tool_event(std::string tool, Json args, std::string session = "s1") {
  return HookEvent{PreToolUseEvent{std::move(session), std::move(tool), std::move(args), "/w", {}}};
}

TEST(HookMatcherMatches, ChecksEveryPresentCondition) {
  auto with = [](auto set) {
    HookMatcher m;
    set(m);
    return m;
  };
  const HookEvent bash = tool_event("bash", Json{{"command", "git push --force"}});
  const HookEvent read = tool_event("read", Json{{"file_path", "src\\lib.rs"}, {"path", "other.txt"}});
  const HookEvent ls = tool_event("ls", Json{{"path", "docs/a.md"}});
  const HookEvent bad_path = tool_event("read", Json{{"file_path", 5}, {"path", "x.md"}});
  const HookEvent prompt{PrePromptEvent{"s1", "hi", std::nullopt, 0}};
  const HookEvent skill{SkillUnloadEvent{"code-review", {}, 0}};
  const HookEvent paren = tool_event("bash", Json{{"command", "x; rm -rf (y"}});
  const HookEvent post{PostToolUseEvent{"s1", "Bash", Json{{"command", "rm -rf x"}}, {}}};
  HookEvent child = tool_event("bash", Json{{"command", "ls"}}, "subagent-task-1");
  child.enclosing_sessions = {"s1", "s0"};

  struct Case {
    const char* name;
    HookMatcher matcher;
    const HookEvent* event;
    bool want;
  };
  const std::vector<Case> cases = {
      {"empty matcher", {}, &prompt, true},
      {"session equal", with([](auto& m) { m.session_id = "s1"; }), &bash, true},
      {"session differs", with([](auto& m) { m.session_id = "s2"; }), &bash, false},
      {"skill events have no session", with([](auto& m) { m.session_id = "s1"; }), &skill, false},
      {"session of a run around", with([](auto& m) { m.session_id = "s1"; }), &child, true},
      {"session of an outer run around", with([](auto& m) { m.session_id = "s0"; }), &child, true},
      {"own session of a nested run", with([](auto& m) { m.session_id = "subagent-task-1"; }), &child, true},
      {"session of no run around", with([](auto& m) { m.session_id = "s2"; }), &child, false},
      {"tool exact", with([](auto& m) { m.tool = "bash"; }), &bash, true},
      {"tool case matters", with([](auto& m) { m.tool = "Bash"; }), &bash, false},
      {"tool on non-tool event", with([](auto& m) { m.tool = "bash"; }), &prompt, false},
      {"file_path wins over path", with([](auto& m) { m.path_pattern = "*.rs"; }), &read, true},
      {"path used without file_path", with([](auto& m) { m.path_pattern = "docs/*.md"; }), &ls, true},
      {"non-string file_path fails", with([](auto& m) { m.path_pattern = "*.md"; }), &bad_path, false},
      {"no path argument", with([](auto& m) { m.path_pattern = "*"; }), &bash, false},
      {"path on non-tool event", with([](auto& m) { m.path_pattern = "*"; }), &prompt, false},
      {"command regex unanchored", with([](auto& m) { m.command_pattern = "push\\s+--force"; }), &bash, true},
      {"command regex misses", with([](auto& m) { m.command_pattern = "^push"; }), &bash, false},
      {"invalid regex falls back to substring", with([](auto& m) { m.command_pattern = "rm -rf ("; }), &paren, true},
      {"command on post_tool_use of Bash", with([](auto& m) { m.command_pattern = "rm"; }), &post, true},
      {"command never matches other tools", with([](auto& m) { m.command_pattern = "."; }), &read, false},
      {"skill glob", with([](auto& m) { m.skill = "code-*"; }), &skill, true},
      {"skill on tool event", with([](auto& m) { m.skill = "*"; }), &bash, false},
      {"all conditions must hold", with([](auto& m) {
         m.tool = "bash";
         m.command_pattern = "git";
         m.session_id = "other";
       }),
       &bash, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.matcher.matches(*c.event), c.want) << c.name;
}

TEST(HookMatcherMatches, APathPatternMatchesThePathAsThePermissionCheckerJudgesIt) {
  HookMatcher matcher;
  matcher.path_pattern = "secrets/**";
  // The arguments the model gave, and the spellings the permission checker judged.
  auto event = [](Json args, std::vector<Json> judged) {
    PreToolUseEvent payload{"s1", "read", std::move(args), "/w", {}};
    if (!judged.empty()) payload.judged_args = std::make_shared<const std::vector<Json>>(std::move(judged));
    return HookEvent{std::move(payload)};
  };
  struct Case {
    const char* name;
    HookEvent event;
    bool want;
  };
  const Case cases[] = {
      {"normalised", event(Json{{"file_path", "./secrets/k"}}, {Json{{"file_path", "secrets/k"}}}), true},
      {"reached through a link",
       event(Json{{"file_path", "pub/k"}}, {Json{{"file_path", "pub/k"}}, Json{{"file_path", "secrets/k"}}}), true},
      {"elsewhere", event(Json{{"file_path", "secrets/k"}}, {Json{{"file_path", "docs/k"}}}), false},
      {"no judged spellings: the arguments", event(Json{{"file_path", "secrets/k"}}, {}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(matcher.matches(c.event), c.want) << c.name;
}

}  // namespace
}  // namespace uruz
