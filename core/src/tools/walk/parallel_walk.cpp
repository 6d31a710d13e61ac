#include "tools/walk/parallel_walk.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "tools/walk/listing.hpp"

namespace uruz::tools::walk {
namespace {

using detail::ListedEntry;
using detail::Listing;
using detail::WalkContext;

// Files handed to a thread at a time: few enough to spread a small directory over
// the threads, enough that handing them out costs little.
constexpr size_t kChunkFiles = 32;
// Directories read ahead of the walk and not yet entered: in all, and of one
// directory, so that the directories the walk enters next are read first rather
// than the far siblings of one near the root.
constexpr size_t kListingsAhead = 96;
constexpr size_t kListingsAheadPerDirectory = 6;
// Directories the files handed out and not yet taken are in: each keeps its
// descriptor open until they are.
constexpr size_t kListingsInFlight = 128;

static_assert(kParallelWindow > kChunkFiles);

// Helper threads at work for the walks of the whole process.
std::atomic<size_t> g_helpers{0};

class Crew;

// Work for any thread of a walk, run once: by the helper that claims it, or by
// the walking thread when it needs the result before a helper came to it.
struct Job {
  virtual ~Job() = default;
  virtual void run(Crew& crew, bool may_pause) = 0;
  // Under the crew's mutex.
  bool claimed = false;
  bool done = false;
};

struct ListingJob;

// A listing and those of its directories being read ahead, by entry.
struct Ahead {
  std::shared_ptr<const Listing> listing;
  std::vector<std::shared_ptr<ListingJob>> jobs;
  // The next entry to consider.
  size_t next = 0;
  // Jobs made and not yet used.
  size_t pending = 0;
};

// Reads one directory of a listing, then starts reading the first of its own
// directories, so that the reading keeps ahead of the walk.
struct ListingJob final : Job {
  std::shared_ptr<const Listing> parent;
  const ListedEntry* entry = nullptr;
  Ahead result;

  void run(Crew& crew, bool may_pause) override;
};

// Searches a run of files, in walk order.
struct ChunkJob final : Job {
  // The listings the files are in.
  std::vector<std::shared_ptr<const Listing>> listings;
  // The walk order index of the first file.
  size_t first_index = 0;
  // Each file as the index of its listing and its index in that listing's entries.
  std::vector<std::pair<uint32_t, uint32_t>> files;
  // What each searched file's result holds, written before `finished` counts it.
  std::vector<size_t> held;
  // How many files, from the first, are searched.
  std::atomic<size_t> finished{0};
  // How many are taken; the walking thread's own.
  size_t taken = 0;

  void run(Crew& crew, bool may_pause) override;
};

class Crew {
 public:
  Crew(const WalkContext& context, const ParallelFiles& files, size_t helpers)
      : context(context),
        files(files),
        max_helpers(helpers),
        process_helpers_(std::max<size_t>(runtime::usable_cpus(), 1) - 1) {}

  bool stopping() const { return stop_.load(std::memory_order_relaxed) || context.stopped(); }
  void stop() { stop_.store(true, std::memory_order_relaxed); }

  // Queues jobs (a batch of listings is taken in the order given) and starts a
  // helper when none is free.
  void submit_listings(const std::vector<std::shared_ptr<ListingJob>>& jobs) {
    std::unique_lock lock(mutex_);
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) listings_.push_back(*it);
    wake(lock);
  }
  void submit_chunk(std::shared_ptr<ChunkJob> job) {
    std::unique_lock lock(mutex_);
    chunks_.push_back(std::move(job));
    wake(lock);
  }

  // Runs `job` on this thread unless a helper claimed it, else waits until
  // `ready()`, running other queued jobs meanwhile. False when the walk stopped
  // first.
  template <class Ready>
  bool run_or_wait(Job& job, Ready ready) {
    std::unique_lock lock(mutex_);
    if (!job.claimed) {
      job.claimed = true;
      lock.unlock();
      run(job, false);
      return true;
    }
    while (!ready()) {
      if (stopping()) return false;
      if (std::shared_ptr<Job> other = claim_locked()) {
        lock.unlock();
        run(*other, false);
        lock.lock();
        continue;
      }
      // Counted as waiting before `ready()` is read again: whoever changes what it
      // reads and then finds no waiter has made the change seen (both sequentially
      // consistent).
      ++waiters_;
      if (!ready()) progress_.wait(lock);
      --waiters_;
    }
    return true;
  }

  // Before a helper searches file `index`: waits while the results not yet taken
  // hold too much, unless `index` is the one to be taken next. While a helper
  // waits, every searched file is told to the walking thread, which then takes
  // results one by one rather than a run at a time.
  void wait_for_room(size_t index) {
    auto room = [&] { return held.load() <= files.held_limit || index == next_take.load() || stopping(); };
    if (room()) return;
    ++paused_;
    notify_progress();
    std::unique_lock lock(mutex_);
    ++waiters_;
    progress_.wait(lock, room);
    --waiters_;
    --paused_;
  }

  bool any_paused() const { return paused_.load() > 0; }

  // Tells whoever waits that a file was searched or taken; costs nothing when
  // nobody waits.
  void notify_progress() {
    if (waiters_.load() == 0) return;
    std::lock_guard lock(mutex_);
    progress_.notify_all();
  }

  // Ends the walk: drops the queued jobs and returns once no helper runs one. The
  // failure of a job, if any, is rethrown.
  void close() {
    std::unique_lock lock(mutex_);
    stop();
    closed_ = true;
    listings_.clear();
    chunks_.clear();
    work_.notify_all();
    progress_.notify_all();
    ++waiters_;
    progress_.wait(lock, [&] { return running_ == 0; });
    --waiters_;
  }

  // Starts reading the directories of `ahead` from entry `from` on, as many as
  // the limits leave room for.
  void read_ahead(Ahead& ahead, size_t from) {
    if (max_helpers == 0 || !ahead.listing) return;
    const auto& entries = ahead.listing->entries;
    ahead.next = std::max(ahead.next, from);
    std::vector<std::shared_ptr<ListingJob>> batch;
    while (ahead.pending < kListingsAheadPerDirectory && ahead.next < entries.size()) {
      const size_t i = ahead.next;
      if (entries[i].kind != EntryKind::Directory) {
        ++ahead.next;
        continue;
      }
      size_t now = listings_ahead_.load();
      do {
        if (now >= kListingsAhead) break;
      } while (!listings_ahead_.compare_exchange_weak(now, now + 1));
      if (now >= kListingsAhead) break;
      ++ahead.next;
      if (ahead.jobs.empty()) ahead.jobs.resize(entries.size());
      auto job = std::make_shared<ListingJob>();
      job->parent = ahead.listing;
      job->entry = &entries[i];
      ahead.jobs[i] = job;
      batch.push_back(std::move(job));
      ++ahead.pending;
    }
    if (!batch.empty()) submit_listings(batch);
  }

  // The job reading entry `i` of `ahead`, if one was made; it no longer counts as
  // read ahead.
  std::shared_ptr<ListingJob> take_ahead(Ahead& ahead, size_t i) {
    if (ahead.jobs.empty() || !ahead.jobs[i]) return nullptr;
    --ahead.pending;
    listings_ahead_.fetch_sub(1);
    return std::move(ahead.jobs[i]);
  }

  bool is_done(const Job& job) {
    std::lock_guard lock(mutex_);
    return job.done;
  }

  void rethrow_failure() {
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

  static void help(std::shared_ptr<Crew> crew) {
    struct Release {
      ~Release() { g_helpers.fetch_sub(1, std::memory_order_relaxed); }
    } release;
    std::unique_lock lock(crew->mutex_);
    while (true) {
      std::shared_ptr<Job> job = crew->claim_locked();
      if (!job) {
        if (crew->closed_) return;
        ++crew->idle_;
        crew->work_.wait(lock);
        --crew->idle_;
        continue;
      }
      ++crew->running_;
      lock.unlock();
      crew->run(*job, true);
      lock.lock();
      --crew->running_;
      if (crew->running_ == 0 && crew->closed_) crew->progress_.notify_all();
    }
  }

  const WalkContext& context;
  const ParallelFiles& files;
  const size_t max_helpers;
  // Bytes held by results searched and not yet taken.
  std::atomic<size_t> held{0};
  // The index of the file to be taken next.
  std::atomic<size_t> next_take{0};

 private:
  void run(Job& job, bool may_pause) {
    try {
      job.run(*this, may_pause);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      stop();
    }
    std::lock_guard lock(mutex_);
    job.done = true;
    if (waiters_ > 0) progress_.notify_all();
  }

  // The next queued job nobody claimed: directories first (newest first, which is
  // where the walk goes next), then files in walk order.
  std::shared_ptr<Job> claim_locked() {
    while (!listings_.empty()) {
      std::shared_ptr<Job> job = std::move(listings_.back());
      listings_.pop_back();
      if (!job->claimed) {
        job->claimed = true;
        return job;
      }
    }
    while (!chunks_.empty()) {
      std::shared_ptr<Job> job = std::move(chunks_.front());
      chunks_.pop_front();
      if (!job->claimed) {
        job->claimed = true;
        return job;
      }
    }
    return nullptr;
  }

  void wake(std::unique_lock<std::mutex>& lock) {
    if (idle_ > 0) {
      work_.notify_one();
      return;
    }
    if (helpers_ >= max_helpers) return;
    size_t now = g_helpers.load(std::memory_order_relaxed);
    do {
      if (now >= process_helpers_) return;
    } while (!g_helpers.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    ++helpers_;
    lock.unlock();
    auto helper = [crew = self_.lock()] { help(crew); };
    runtime::Runtime::get().post_blocking(std::move(helper));
  }

 public:
  // Set by the maker, for the helpers to hold the crew.
  std::weak_ptr<Crew> self_;

 private:
  // The helpers all walks of the process may have at once.
  const size_t process_helpers_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable progress_;
  std::vector<std::shared_ptr<Job>> listings_;
  std::deque<std::shared_ptr<Job>> chunks_;
  std::atomic<bool> stop_{false};
  size_t running_ = 0;
  size_t idle_ = 0;
  // Listings being read ahead and not yet used, in all.
  std::atomic<size_t> listings_ahead_{0};
  // Threads waiting on `progress_`, and helpers among them waiting for room.
  std::atomic<size_t> waiters_{0};
  std::atomic<size_t> paused_{0};
  size_t helpers_ = 0;
  bool closed_ = false;
  std::exception_ptr failure_;
};

void ListingJob::run(Crew& crew, bool) {
  if (crew.stopping()) return;
  result.listing = parent->read_below(crew.context, *entry);
  crew.read_ahead(result, 0);
}

void ChunkJob::run(Crew& crew, bool may_pause) {
  std::unique_ptr<FileSearcher> searcher;
  std::string path;
  for (size_t k = 0; k < files.size(); ++k) {
    const size_t index = first_index + k;
    if (may_pause) crew.wait_for_room(index);
    if (crew.stopping()) return;
    if (!searcher) searcher = crew.files.make_searcher();
    const Listing& listing = *listings[files[k].first];
    held[k] = searcher->search(listing.entry(crew.context, listing.entries[files[k].second], path), index);
    crew.held.fetch_add(held[k]);
    finished.store(k + 1);
    if (crew.any_paused()) crew.notify_progress();
  }
}

// The walking thread's side: the walk in order, handing out files and taking
// their results back.
class OrderedWalk {
 public:
  OrderedWalk(std::shared_ptr<Crew> crew, const ParallelFiles& files) : crew_(std::move(crew)), files_(files) {}

  ~OrderedWalk() { crew_->close(); }

  void run(std::unique_ptr<Listing> root) {
    Ahead top;
    top.listing = std::move(root);
    push(std::move(top));
    while (!stack_.empty() && !crew_->stopping()) {
      Frame& frame = stack_.back();
      const auto& entries = frame.ahead.listing->entries;
      if (frame.next == entries.size()) {
        stack_.pop_back();
        if (!stack_.empty()) crew_->read_ahead(stack_.back().ahead, stack_.back().next);
        continue;
      }
      const size_t i = frame.next++;
      if (entries[i].kind != EntryKind::Directory) {
        add_file(frame, i);
        continue;
      }
      Ahead child = listing_of(frame, i);
      if (child.listing) push(std::move(child));
    }
    flush();
    while (!in_flight_.empty() && !crew_->stopping()) wait_and_take();
  }

 private:
  struct Frame {
    Ahead ahead;
    size_t next = 0;
  };

  void push(Ahead ahead) {
    stack_.push_back({std::move(ahead), 0});
    crew_->read_ahead(stack_.back().ahead, 0);
  }

  // The listing of directory entry `i`. The files gathered so far go to the crew
  // first, unless it is read already: the helpers are not to wait on this thread.
  Ahead listing_of(Frame& frame, size_t i) {
    if (std::shared_ptr<ListingJob> job = crew_->take_ahead(frame.ahead, i)) {
      crew_->read_ahead(frame.ahead, frame.next);
      if (!crew_->is_done(*job)) flush();
      if (!crew_->run_or_wait(*job, [&] { return job->done; })) return {};
      // The job may still be queued, as above: it lets go of its parent now.
      job->parent.reset();
      return std::move(job->result);
    }
    flush();
    Ahead ahead;
    const Listing& listing = *frame.ahead.listing;
    ahead.listing = listing.read_below(crew_->context, listing.entries[i]);
    return ahead;
  }

  void add_file(const Frame& frame, size_t i) {
    while ((next_index_ - taken_ >= kParallelWindow || listings_in_flight_ >= kListingsInFlight) &&
           !crew_->stopping() && !in_flight_.empty())
      wait_and_take();
    if (!open_) {
      open_ = std::make_shared<ChunkJob>();
      open_->first_index = next_index_;
    }
    if (open_->listings.empty() || open_->listings.back() != frame.ahead.listing) {
      open_->listings.push_back(frame.ahead.listing);
      ++listings_in_flight_;
    }
    open_->files.emplace_back(static_cast<uint32_t>(open_->listings.size() - 1), static_cast<uint32_t>(i));
    ++next_index_;
    if (open_->files.size() == kChunkFiles) flush();
    take_ready();
  }

  // Hands the run of files gathered so far to the crew.
  void flush() {
    if (!open_) return;
    open_->held.resize(open_->files.size());
    in_flight_.push_back(open_);
    if (crew_->max_helpers == 0) crew_->run_or_wait(*open_, [] { return true; });
    else crew_->submit_chunk(open_);
    open_.reset();
  }

  // Takes every result that is ready, in order.
  void take_ready() {
    bool took = false;
    while (!in_flight_.empty() && !crew_->stopping()) {
      ChunkJob& chunk = *in_flight_.front();
      const size_t finished = chunk.finished.load();
      while (chunk.taken < finished) {
        const size_t index = chunk.first_index + chunk.taken;
        crew_->held.fetch_sub(chunk.held[chunk.taken]);
        ++chunk.taken;
        ++taken_;
        took = true;
        const bool go_on = files_.take(index);
        crew_->next_take.store(taken_);
        if (!go_on) {
          crew_->stop();
          break;
        }
      }
      if (chunk.taken < chunk.files.size()) break;
      listings_in_flight_ -= chunk.listings.size();
      // A run this thread searched itself is still queued for the helpers, who drop
      // it when they come to it; its directories are not to stay open till then.
      chunk.listings.clear();
      in_flight_.pop_front();
    }
    if (took) crew_->notify_progress();
  }

  // Waits for the oldest run of files to be searched (running it here when no
  // helper took it yet), or only for its next result while a helper waits for
  // room, and takes what is ready.
  void wait_and_take() {
    ChunkJob& chunk = *in_flight_.front();
    crew_->run_or_wait(chunk,
                       [&] { return chunk.done || (crew_->any_paused() && chunk.finished.load() > chunk.taken); });
    take_ready();
  }

  std::shared_ptr<Crew> crew_;
  const ParallelFiles& files_;
  std::vector<Frame> stack_;
  std::deque<std::shared_ptr<ChunkJob>> in_flight_;
  std::shared_ptr<ChunkJob> open_;
  size_t next_index_ = 0;
  size_t taken_ = 0;
  size_t listings_in_flight_ = 0;
};

}  // namespace

size_t walk_threads() { return std::max<size_t>(runtime::usable_cpus(), 1); }

void walk_files_in_parallel(const std::string& root, const WalkOptions& options, size_t threads,
                            const ParallelFiles& files) {
  WalkContext context(root, options);
  WalkEntry root_entry;
  if (!context.root_entry(root_entry) || context.stopped()) return;
  if (root_entry.kind != EntryKind::Directory) {
    files.make_searcher()->search(root_entry, 0);
    files.take(0);
    return;
  }
  std::unique_ptr<Listing> top = context.open_root();
  if (!top) return;
  auto crew = std::make_shared<Crew>(context, files, threads > 1 ? threads - 1 : 0);
  crew->self_ = crew;
  {
    OrderedWalk walk(crew, files);
    walk.run(std::move(top));
  }
  crew->rethrow_failure();
}

}  // namespace uruz::tools::walk
