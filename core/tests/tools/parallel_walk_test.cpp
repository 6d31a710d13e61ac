/*
 * Runs a parallel file walk over generated trees and compares what it delivers with a plain walk
 * on one thread. Searchers write results into a ring of kParallelWindow slots, and the take
 * callback empties them in index order; both sides share the slots without a lock and rely on the
 * walk to keep a slot from being reused before it is taken. Early ends by the callback, by a stop
 * flag and by an exception are covered too.
 */
#include "tools/walk/parallel_walk.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_tree.hpp"
#include "varied_tree.hpp"

namespace uruz::tools::walk {
namespace {

using testing::TempTree;

// Records each searched entry's relative path in the slot of its index.
class Recorder final : public FileSearcher {
 public:
  explicit Recorder(std::vector<std::string>& slots) : slots_(slots) {}
  size_t search(const WalkEntry& entry, size_t index) override {
    // Indexes one window apart share a slot, so a slot still filled here means that the walk ran
    // more than a window ahead of take.
    std::string& slot = slots_[index % kParallelWindow];
    EXPECT_TRUE(slot.empty()) << "index " << index << " searched while " << slot << " waits";
    slot = std::string(entry.relative) + (entry.kind == EntryKind::Symlink ? " (link)" : "");
    // Every result claims to be large, so that with a small limit the helpers
    // keep waiting for the walking thread.
    return 4096;
  }

 private:
  std::vector<std::string>& slots_;
};

// The non-directory entries a parallel walk takes, in the order taken.
std::vector<std::string> taken(const std::string& root, size_t threads, size_t held_limit,
                               const WalkOptions& options = {}) {
  std::vector<std::string> slots(kParallelWindow), order;
  ParallelFiles files;
  files.make_searcher = [&] { return std::make_unique<Recorder>(slots); };
  // Checking the index against the number taken so far proves that takes run 0, 1, 2 and so on,
  // with no gap or repeat.
  files.take = [&](size_t index) {
    EXPECT_EQ(index, order.size());
    order.push_back(std::move(slots[index % kParallelWindow]));
    // A moved-from string has an unspecified value, so it is cleared explicitly; search expects an
    // empty slot when the index comes round again.
    slots[index % kParallelWindow].clear();
    return true;
  };
  files.held_limit = held_limit;
  walk_files_in_parallel(root, options, threads, files);
  return order;
}

TEST(ParallelWalk, TakesEveryFileInTheOrderOfTheWalkOnOneThread) {
  TempTree tree;
  testing::write_varied_tree(tree, 3000, 11);
  std::vector<std::string> want;
  walk(tree.root(), {}, [&](const WalkEntry& entry) {
    if (entry.kind != EntryKind::Directory)
      want.push_back(std::string(entry.relative) + (entry.kind == EntryKind::Symlink ? " (link)" : ""));
    return true;
  });
  // With fewer files than slots no slot would be used twice, and the ring would go untested.
  ASSERT_GT(want.size(), kParallelWindow);
  for (size_t threads : {1, 2, 3, 8})
    for (size_t held_limit : {kParallelHeldBytes, size_t{0}})
      EXPECT_EQ(taken(tree.root(), threads, held_limit), want) << threads << " threads, limit " << held_limit;
}

TEST(ParallelWalk, EndsWhenTakeSaysSoOrTheStopFlagIsSet) {
  TempTree tree;
  testing::write_varied_tree(tree, 2000, 5);
  for (size_t threads : {1, 4}) {
    std::vector<std::string> slots(kParallelWindow);
    size_t takes = 0;
    ParallelFiles files;
    files.make_searcher = [&] { return std::make_unique<Recorder>(slots); };
    files.take = [&](size_t index) {
      slots[index % kParallelWindow].clear();
      // The 100th call returns false, and no further call may follow, even if helpers have already
      // searched later entries.
      return ++takes < 100;
    };
    walk_files_in_parallel(tree.root(), {}, threads, files);
    EXPECT_EQ(takes, 100u) << threads;
  }
  // The flag is set before the walk begins, so not even the first file may be taken.
  std::atomic<bool> stop{true};
  WalkOptions options;
  options.stop = &stop;
  EXPECT_TRUE(taken(tree.root(), 4, kParallelHeldBytes, options).empty());
  options.root_fd = -1;
  EXPECT_TRUE(taken(tree.path("a/keep.log"), 4, kParallelHeldBytes, options).empty());
}

TEST(ParallelWalk, ASearchThatThrowsEndsTheWalkWithItsError) {
  TempTree tree;
  testing::write_varied_tree(tree, 1500, 3);
  class Throwing final : public FileSearcher {
   public:
    size_t search(const WalkEntry&, size_t index) override {
      if (index == 700) throw std::runtime_error("search failed");
      return 0;
    }
  };
  for (size_t threads : {1, 4}) {
    size_t takes = 0;
    ParallelFiles files;
    files.make_searcher = [] { return std::make_unique<Throwing>(); };
    files.take = [&](size_t) {
      ++takes;
      return true;
    };
    EXPECT_THROW(walk_files_in_parallel(tree.root(), {}, threads, files), std::runtime_error) << threads;
    // Takes go in index order, so only 0 to 699 can come before the failing entry. It is an upper
    // bound, as the error may end the walk before all of those are taken.
    EXPECT_LE(takes, 700u) << threads;
  }
}

}  // namespace
}  // namespace uruz::tools::walk
