// The walk of walker.hpp spread over several threads, for searches that read every
// file: directories are read ahead and files searched on helper threads (from the
// runtime's blocking pool, at most as many in the whole process as it may use
// CPUs), while the calling thread keeps to the walk's order and takes each file's
// result back in exactly the order walk() would have visited the file.
//
// Memory stays bounded: at most kParallelWindow files are searched ahead of the
// one taken last, a few dozen directories are read ahead, and once the results
// waiting to be taken hold more than a limit (kParallelHeldBytes unless said
// otherwise) no helper starts another file until they are taken (the file to be
// taken next is always searched).
//
// A blocking call: run it on the blocking pool or a thread of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tools/walk/walker.hpp"

namespace uruz::tools::walk {

inline constexpr size_t kParallelWindow = 1024;
inline constexpr size_t kParallelHeldBytes = size_t{8} << 20;

// The state one thread searches with; made for each run of files a thread takes.
class FileSearcher {
 public:
  virtual ~FileSearcher() = default;
  // Searches one entry of the walk that is not a directory (the root too, when it
  // is not one), `index` its place in walk order. Returns how many bytes its
  // result keeps until taken. The entry's path and descriptor last only for the call.
  virtual size_t search(const WalkEntry& entry, size_t index) = 0;
};

struct ParallelFiles {
  // Called on any thread taking part; the searchers may all be in use at once.
  std::function<std::unique_ptr<FileSearcher>()> make_searcher;
  // Called on the calling thread for each index in walk order, once its search has
  // returned; false ends the walk. Index i and i + kParallelWindow are never both
  // searched and not yet taken.
  std::function<bool(size_t index)> take;
  // Past this many bytes held by results not yet taken, helpers wait for them.
  size_t held_limit = kParallelHeldBytes;
};

// The threads a walk may use: as many as the process may use CPUs.
size_t walk_threads();

// Walks as walk() does (options.stop ends it too), with up to `threads` threads
// searching, the caller's own among them. Returns once no search runs any more. An
// exception that a search or `take` throws ends the walk and is rethrown here.
void walk_files_in_parallel(const std::string& root, const WalkOptions& options, size_t threads,
                            const ParallelFiles& files);

}  // namespace uruz::tools::walk
