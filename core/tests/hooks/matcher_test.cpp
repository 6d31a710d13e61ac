/*
 * Checks when a hook's conditions hold for an event: globs on their own first, then a matcher's
 * session, tool, path, command and skill conditions, then path patterns at length. The path tests
 * turn a call into a pre_tool_use and a post_tool_use event and want the same answer from both.
 * Those events carry the arguments as given and, for tools with a path argument, judged spellings
 * with the workspace roots; a pattern may match through either. The workspace names in these tests
 * can hold regex characters, so a root taken as an expression would fail.
 */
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

// The session defaults to "s1", which the cases below rely on when they match or miss on the
// session.
HookEvent tool_event(std::string tool, Json args, std::string session = "s1") {
  return HookEvent{PreToolUseEvent{std::move(session), std::move(tool), std::move(args), "/w", {}}};
}

TEST(HookMatcherMatches, ChecksEveryPresentCondition) {
  // Starts from a matcher without conditions and lets the lambda set some; a condition left unset
  // does not restrict, as the empty matcher's row shows.
  auto with = [](auto set) {
    HookMatcher m;
    set(m);
    return m;
  };
  const HookEvent bash = tool_event("bash", Json{{"command", "git push --force"}});
  // Both keys are present and only file_path ends in .rs, so the "*.rs" row passes only if
  // file_path is preferred.
  const HookEvent read = tool_event("read", Json{{"file_path", "src\\lib.rs"}, {"path", "other.txt"}});
  const HookEvent ls = tool_event("ls", Json{{"path", "docs/a.md"}});
  // The path here would match "*.md", yet the wanted answer is false: a file_path that is not a
  // string ends the search instead of falling back to path.
  const HookEvent bad_path = tool_event("read", Json{{"file_path", 5}, {"path", "x.md"}});
  const HookEvent prompt{PrePromptEvent{"s1", "hi", std::nullopt, 0}};
  const HookEvent skill{SkillUnloadEvent{"code-review", {}, 0}};
  // The open parenthesis makes "rm -rf (" an invalid regex, but the command holds it letter for
  // letter, so the substring search finds it.
  const HookEvent paren = tool_event("bash", Json{{"command", "x; rm -rf (y"}});
  // The tool is named "Bash" with a capital: the command condition accepts that name, while the
  // tool condition compares case.
  const HookEvent post{PostToolUseEvent{"s1", "Bash", Json{{"command", "rm -rf x"}}, {}}};
  HookEvent child = tool_event("bash", Json{{"command", "ls"}}, "subagent-task-1");
  // A nested run matches on its own session or on that of a run around it, not just the nearest
  // one.
  child.enclosing_sessions = {"s1", "s0"};

  struct Case {
    const char* name;
    HookMatcher matcher;
    // Points at the events above, which outlive the table, instead of copying them into the rows.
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
         // The first two conditions hold for "git push --force"; the session "other" alone makes
         // the answer false.
         m.tool = "bash";
         m.command_pattern = "git";
         m.session_id = "other";
       }),
       &bash, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.matcher.matches(*c.event), c.want) << c.name;
}

// A file tool's call on a workspace whose name holds characters a glob reads as
// an expression: the path as the model gave it, and the spellings the permission
// checker judges (normalised; the file reached through a link).
struct Call {
  std::string tool;
  std::string given;
  std::vector<std::string> spellings;  // none: a tool without a path argument
  std::string workspace = "/srv/t[1]+ws";
  std::string given_workspace{};  // the workspace as the session was given it, when through a link
};

// The call's pre_tool_use and post_tool_use events.
std::vector<HookEvent> events_of(const Call& call) {
  // The argument's key depends on the tool: file_path for read, path for the others, mcp__fs__read
  // included. The spellings below use the same key.
  const char* key = call.tool == "read" ? "file_path" : "path";
  // Stays null for a call without spellings, which leaves the matcher only the path as given.
  std::shared_ptr<const JudgedArgs> judged;
  if (!call.spellings.empty()) {
    // Filled through a non-const pointer and then handed on as const, so that both events can
    // share one object.
    auto spelled = std::make_shared<JudgedArgs>();
    for (const auto& path : call.spellings) spelled->spellings.push_back(Json{{key, path}});
    spelled->workspace = call.workspace;
    spelled->given_workspace = call.given_workspace;
    judged = spelled;
  }
  PreToolUseEvent pre{"s1", call.tool, Json{{key, call.given}}, call.workspace, {}};
  pre.judged_args = judged;
  // This event takes no working directory, unlike the one above, so the roots reach it only
  // through judged_args.
  PostToolUseEvent post{"s1", call.tool, Json{{key, call.given}}, {}};
  post.judged_args = judged;
  return {HookEvent{std::move(pre)}, HookEvent{std::move(post)}};
}

// Whether the pattern matches the call's pre_tool_use and post_tool_use events.
void expect_match(const std::string& pattern, const Call& call, bool want) {
  HookMatcher matcher;
  matcher.path_pattern = pattern;
  for (const auto& event : events_of(call))
    EXPECT_EQ(matcher.matches(event), want) << pattern << " ~ " << call.tool << " " << call.given << " ("
                                            << hook_event_type_name(event.event_type()) << ")";
}

struct PathCase {
  std::string pattern;
  Call call;
  bool want;
};

TEST(HookMatcherMatches, APathPatternMatchesThePathAsGivenAndInEachSpellingOfIt) {
  // Read as a regex, t[1]+ws matches "t1ws" but not this name itself, so patterns that begin with
  // the root pass only if the root is compared literally.
  const std::string ws = "/srv/t[1]+ws";
  // Every spelling of "secrets/key.txt" and of "secrets/more/x.txt".
  const std::vector<Call> secret_calls = {
      {"read", "secrets/key.txt", {"secrets/key.txt"}},
      {"read", "./secrets/key.txt", {"secrets/key.txt"}},
      {"read", "secrets//key.txt", {"secrets/key.txt"}},
      {"read", "docs/../secrets/key.txt", {"secrets/key.txt"}},
      {"read", ws + "/secrets/key.txt", {"secrets/key.txt"}},
      {"read", "pub/key.txt", {"pub/key.txt", "secrets/key.txt"}},  // "pub" links to "secrets"
      {"ls", "./secrets/more", {"secrets/more"}},
      {"grep", ws + "//secrets/more/x.txt", {"secrets/more/x.txt"}},
      {"glob", "pub/more", {"pub/more", "secrets/more"}},
  };
  const std::vector<std::string> secret_patterns = {
      "secrets/**", "./secrets/**", ws + "/secrets/**", ws + "/./secrets/**", "**/secrets/**", "/srv/**",
  };
  for (const auto& call : secret_calls)
    for (const auto& pattern : secret_patterns) expect_match(pattern, call, true);

  const std::vector<PathCase> cases = {
      // The path as the call gives it matches, whatever its spellings.
      {"pub/**", {"read", "pub/key.txt", {"pub/key.txt", "secrets/key.txt"}}, true},
      {"secrets/**", {"read", "secrets/key.txt", {"docs/key.txt"}}, true},
      {"./secrets/*", {"read", "./secrets/key.txt", {"secrets/key.txt"}}, true},
      {"*.txt", {"read", ws + "/docs/a.txt", {"docs/a.txt"}}, true},
      {"**/key.txt", {"read", "key.txt", {"key.txt"}}, true},
      {ws + "/*.txt", {"read", "notes.txt", {"notes.txt"}}, true},
      {"./*.txt", {"read", "notes.txt", {"notes.txt"}}, true},
      {ws, {"ls", ".", {"."}}, true},
      {"/etc/**", {"read", "/etc/passwd", {"/etc/passwd"}}, true},
      {"/home/u/build/**", {"read", "src/a.c", {"src/a.c"}, "/home/u/build/proj"}, true},
      {"secrets/**", {"mcp__fs__read", "secrets/key.txt", {}}, true},
      // Other files.
      {"secrets/**", {"read", "public/secrets.txt", {"public/secrets.txt"}}, false},
      {"./secrets/**", {"read", "public/secrets.txt", {"public/secrets.txt"}}, false},
      {ws + "/secrets/**", {"read", "public/secrets.txt", {"public/secrets.txt"}}, false},
      {"secrets/**", {"read", "docs/secrets", {"docs/secrets"}}, false},
      {"./*.txt", {"read", "docs/notes.txt", {"docs/notes.txt"}}, false},
      {ws + "/*.txt", {"read", "docs/notes.txt", {"docs/notes.txt"}}, false},
      {"/srv/t[1]+ws2/secrets/**", {"read", "secrets/key.txt", {"secrets/key.txt"}}, false},
      {"/srv/t[1]+w/**", {"read", "secrets/key.txt", {"secrets/key.txt"}}, false},
      {"/etc/**", {"read", "secrets/key.txt", {"secrets/key.txt"}}, false},
      {"**/build/**", {"read", "src/a.c", {"src/a.c"}, "/home/u/build/proj"}, false},
      {"/secrets/**", {"read", "secrets/key.txt", {"secrets/key.txt"}}, false},
      {"", {"read", "secrets/key.txt", {"secrets/key.txt"}}, false},
      // A tool without a path argument has no spellings: the path as given only.
      {"./secrets/**", {"mcp__fs__read", "secrets/key.txt", {}}, false},
  };
  for (const auto& c : cases) expect_match(c.pattern, c.call, c.want);
}

// A session opened on "{link}", a link to the workspace "{real}": its calls are
// spelled against "{real}", and a pattern may name the workspace either way.
TEST(HookMatcherMatches, APatternNamesAWorkspaceOpenedThroughALinkByEitherRoot) {
  const std::string real = "/srv/t[1]+real";
  const std::string link = "/srv/t[1]+link";
  // Gives a call both roots, real as the workspace and link as the one the session was given. A
  // path given through link then has two spellings, the full one under link and the one relative
  // to the workspace.
  auto call = [&](std::string tool, std::string given, std::vector<std::string> spellings) {
    return Call{std::move(tool), std::move(given), std::move(spellings), real, link};
  };
  // Every spelling of "secrets/key.txt" and "secrets/more" ("pub" links to "secrets").
  const std::vector<Call> secret_calls = {
      call("read", "secrets/key.txt", {"secrets/key.txt"}),
      call("read", "./secrets/key.txt", {"secrets/key.txt"}),
      call("read", "docs/../secrets/key.txt", {"secrets/key.txt"}),
      call("read", real + "/secrets/key.txt", {"secrets/key.txt"}),
      call("read", link + "/secrets/key.txt", {link + "/secrets/key.txt", "secrets/key.txt"}),
      call("read", link + "//secrets/./key.txt", {link + "/secrets/key.txt", "secrets/key.txt"}),
      call("read", "pub/key.txt", {"pub/key.txt", "secrets/key.txt"}),
      call("ls", link + "/secrets/more", {link + "/secrets/more", "secrets/more"}),
      call("glob", "./pub/more", {"pub/more", "secrets/more"}),
  };
  // The link patterns must match even calls that do not mention the link, such as
  // "./secrets/key.txt", so the relative spelling has to count under both roots. The doubled slash
  // and the dot in the second pattern must not matter.
  const std::vector<std::string> secret_patterns = {
      link + "/secrets/**",
      link + "//./secrets/**",
      real + "/secrets/**",
      "secrets/**",
      "./secrets/**",
      "**/secrets/**",
      "/srv/**",
  };
  for (const auto& c : secret_calls)
    for (const auto& pattern : secret_patterns) expect_match(pattern, c, true);

  const std::vector<PathCase> cases = {
      {link + "/*.txt", call("read", "notes.txt", {"notes.txt"}), true},
      {link + "/*.txt", call("read", real + "/notes.txt", {"notes.txt"}), true},
      {real + "/*.txt", call("read", link + "/notes.txt", {link + "/notes.txt", "notes.txt"}), true},
      {link, call("ls", ".", {"."}), true},
      {link, call("ls", real, {"."}), true},
      {link + "/docs", call("ls", "./docs", {"docs"}), true},
      // Other files, and places that are not the workspace.
      {link + "/secrets/**", call("read", "public/secrets.txt", {"public/secrets.txt"}), false},
      {link + "/secrets/**",
       call("read", link + "/public/secrets.txt", {link + "/public/secrets.txt", "public/secrets.txt"}), false},
      {link + "/secrets/**", call("read", "docs/secrets/plan.md", {"docs/secrets/plan.md"}), false},
      {link + "/*.txt", call("read", "docs/notes.txt", {"docs/notes.txt"}), false},
      {real + "/*.txt", call("read", link + "/docs/notes.txt", {link + "/docs/notes.txt", "docs/notes.txt"}), false},
      {link + "2/secrets/**", call("read", "secrets/key.txt", {"secrets/key.txt"}), false},
      {"/srv/t[1]+lin/**", call("read", "secrets/key.txt", {"secrets/key.txt"}), false},
      {"/srv/t[1]+link/secrets/**", call("read", "/srv/other/secrets/key.txt", {"/srv/other/secrets/key.txt"}), false},
      {"/etc/**", call("read", link + "/secrets/key.txt", {link + "/secrets/key.txt", "secrets/key.txt"}), false},
      {link + "/../secrets/**", call("read", "secrets/key.txt", {"secrets/key.txt"}), false},
  };
  for (const auto& c : cases) expect_match(c.pattern, c.call, c.want);
}

}  // namespace
}  // namespace uruz
