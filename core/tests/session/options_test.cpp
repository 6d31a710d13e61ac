// The session options' builders: the compaction threshold, skills, policies and
// plugins, and the file session store made on the way.
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "../agent/loop_fakes.hpp"
#include "log.hpp"
#include "permissions/policy.hpp"
#include "plugin/plugin.hpp"
#include "runtime/runtime_context.hpp"
#include "session/session_options.hpp"
#include "skills/skill_registry.hpp"
#include "store/session_store.hpp"
#include "tools/temp_dir.hpp"

namespace uruz {
namespace {

using testing::TempDir;

TEST(SessionOptionsBuilders, ClampTheCompactionThresholdAndTreatNaNAsUnset) {
  struct Case {
    float value;
    std::optional<float> stored;
  };
  const std::vector<Case> cases = {
      {-0.5f, 0.0f},
      {1.7f, 1.0f},
      {0.35f, 0.35f},
      {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<float>::infinity(), 1.0f},
  };
  for (const auto& c : cases) {
    SessionOptions options = SessionOptions{}.with_auto_compact_threshold(c.value);
    // Comparing the optionals covers the unset case too. A stored NaN would fail here, since it is
    // not equal to anything, itself included.
    EXPECT_EQ(options.auto_compact_threshold, c.stored) << c.value;
    // Giving a threshold does not switch automatic compaction on; that stays a separate option.
    EXPECT_FALSE(options.auto_compact);
  }
  // NaN after a value leaves the threshold unset, not the earlier value.
  SessionOptions reset = SessionOptions{}.with_auto_compact_threshold(0.5f).with_auto_compact_threshold(std::nanf(""));
  EXPECT_FALSE(reset.auto_compact_threshold);
}

// The directory loader creates a registry when there is none, fills the one already set otherwise,
// and leaves an empty one behind when the directory can't be read.
TEST(SessionOptionsBuilders, LoadSkillsIntoTheirRegistryAndKeepItWhenTheLoadFails) {
  TempDir dir;
  dir.write("lint/SKILL.md", "---\nname: lint\ndescription: Lints\n---\nRun lint.");
  SessionOptions loaded = SessionOptions{}.with_skills_from_dir(dir.path());
  ASSERT_TRUE(loaded.skill_registry);
  EXPECT_TRUE(loaded.skill_registry->get("lint"));

  // A shared registry gets the skills for every holder.
  auto shared = std::make_shared<SkillRegistry>();
  SessionOptions into_shared = SessionOptions{}.with_skill_registry(shared).with_skills_from_dir(dir.path());
  // This compares pointers: the builder must keep the caller's registry, not fill a copy of it.
  EXPECT_EQ(into_shared.skill_registry, shared);
  EXPECT_TRUE(shared->get("lint"));

  // The capture starts after the two good loads, so the warning found below belongs to the failing
  // one.
  log::LogCapture capture;
  SessionOptions failed = SessionOptions{}.with_skills_from_dir(dir / "missing");
  // Even after a failure the registry is set, so code that follows can look skills up in it and
  // simply find none.
  ASSERT_TRUE(failed.skill_registry);
  EXPECT_TRUE(failed.skill_registry->all().empty());
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Failed to load skills from directory — continuing without them dir=" +
                                                     (dir / "missing").string()));

  // The built-in registry replaces the one the directory filled.
  SessionOptions replaced = SessionOptions{}.with_skills_from_dir(dir.path()).with_builtin_skills();
  ASSERT_TRUE(replaced.skill_registry);
  EXPECT_FALSE(replaced.skill_registry->get("lint"));
  // The count is exact, so adding or removing a built-in skill means changing it here.
  EXPECT_EQ(replaced.skill_registry->all().size(), 9u);
  EXPECT_TRUE(replaced.skill_registry->get("find-bugs"));
}

// The second checker replaces the first and is not combined with it: after the permissive policy,
// setting the denying checker leaves just that object in the options.
TEST(SessionOptionsBuilders, TheLastPermissionCheckerWins) {
  auto deny = std::make_shared<testing::FixedChecker>(PermissionDecision::Deny);
  SessionOptions options = SessionOptions{}.with_permissive_policy();
  ASSERT_TRUE(options.permission_checker);
  EXPECT_EQ(options.permission_checker->check("bash", Json::object()), PermissionDecision::Allow);
  // The named options are moved into the builder and take its result back, which is how the
  // builders are chained over several statements.
  options = std::move(options).with_permission_checker(deny);
  EXPECT_EQ(options.permission_checker, deny);
}

// A plugin that registers no tools and brings no skills; its name is the one thing that tells two
// of them apart.
class NamedPlugin final : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string version() const override { return "1.0"; }
  std::vector<std::string> tool_names() const override { return {}; }
  void load(const std::shared_ptr<ToolRegistry>&, const PluginContext&) override {}
  std::vector<std::shared_ptr<const Skill>> skills() const override { return {}; }

 private:
  std::string name_;
};

// Each call appends to its list, so the order of calls is the order in the options. Directories
// may be given as strings or as paths, and both end up as strings.
TEST(SessionOptionsBuilders, KeepPluginsAndAgentDirsInCallOrder) {
  SessionOptions options = SessionOptions{}
                               .with_plugin(std::make_shared<NamedPlugin>("first"))
                               .with_plugin(std::make_shared<NamedPlugin>("second"))
                               .with_agent_dir("/a")
                               .with_agent_dir(std::filesystem::path("/b"));
  ASSERT_EQ(options.plugins.size(), 2u);
  EXPECT_EQ(options.plugins[0]->name(), "first");
  EXPECT_EQ(options.plugins[1]->name(), "second");
  EXPECT_EQ(options.agent_dirs, (std::vector<std::string>{"/a", "/b"}));
}

// Making the store depends on the calling thread being inside the runtime context. Outside it the
// builder warns and leaves the store unset; inside it the directory is created together with its
// parents.
TEST(SessionOptionsBuilders, MakeAFileStoreOnlyInsideTheRuntimeContext) {
  TempDir dir;
  log::LogCapture capture;
  SessionOptions outside;
  // A fresh thread has not entered the runtime, whatever the test's own thread has done. Joining
  // it at once makes the write to `outside` visible here before it is read.
  std::thread([&] { outside = SessionOptions{}.with_file_session_store(dir / "outside"); }).join();
  EXPECT_FALSE(outside.session_store);
  EXPECT_TRUE(
      capture.contains(log::Level::Warn, "No async runtime available for file session store — persistence disabled"));
  // The refusal comes before the disk is touched, so no empty directory is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "outside"));

  // The guard lasts to the end of the test, so the last case below fails because of its path and
  // not for want of a runtime.
  runtime::EnterGuard entered;
  SessionOptions inside = SessionOptions{}.with_file_session_store(dir / "inside" / "nested");
  ASSERT_TRUE(inside.session_store);
  EXPECT_EQ(inside.session_store->backend_name(), "file");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "inside" / "nested"));

  // A store that cannot be made leaves the earlier one.
  auto blocker = dir.write("a-file", "x");
  // The parent of this path is a regular file, so the directory can't be created. The options
  // moved in still carry the store made above.
  SessionOptions kept = std::move(inside).with_file_session_store(blocker / "below");
  EXPECT_TRUE(kept.session_store);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Failed to create file session store: "));
}

}  // namespace
}  // namespace uruz
