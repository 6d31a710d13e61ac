/*
 * Lists one directory with the kind and size of each entry. The blocking part opens the directory
 * through the workspace check and reads it into a Listing, which carries either an error text or
 * the entries. Back in the coroutine the entries are sorted, directories first, and laid out as
 * text.
 */
#include "tools/builtin/ls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "path_rules.hpp"
#include "text_case.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/path_permissions.hpp"
#include "tools/workspace_file.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  std::string kind;  // "dir", "file", "link" or "unknown"
  uint64_t size = 0;
};

// When error is set, entries is empty and the text goes to the caller unchanged.
struct Listing {
  std::optional<std::string> error;
  std::vector<Entry> entries;
};

// Lists the directory `path` names, opened beneath the workspace; `dir` is how the
// listing names it.
Listing list_directory(const fs::path& workspace, const std::string& path, const fs::path& dir,
                       const OpenedCheck& check) {
  OpenedEntry opened;
  try {
    opened = open_in_workspace(workspace, path, OpenFor::Directory, check);
  } catch (const AccessRefused& e) {
    // A refusal keeps its own message, without the directory prefix the other failures get.
    return {e.what(), {}};
  } catch (const PathRuleError& e) {
    // These two codes are reported with the rule's own reason; any other path rule error reads as
    // a directory that was not found.
    if (e.code() == EXDEV || e.code() == EINVAL)
      return {fmt::format("Failed to read directory {}: {}", dir.string(), e.what()), {}};
    return {fmt::format("Directory not found: {}", dir.string()), {}};
  } catch (const FileError& e) {
    if (e.code() == ENOTDIR) return {fmt::format("Not a directory: {}", dir.string()), {}};
    return {fmt::format("Failed to read directory {}: {}", dir.string(), e.what()), {}};
  }
  const int dir_fd = opened.fd.get();
  // fdopendir takes over the descriptor it is given and closedir closes it, so the stream gets a
  // duplicate. dir_fd stays with `opened` and serves the fstatat calls below.
  const int listing_fd = ::dup(dir_fd);
  DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (!listing) {
    if (listing_fd >= 0) ::close(listing_fd);
    return {fmt::format("Failed to read directory {}: {}", dir.string(), std::strerror(errno)), {}};
  }
  Listing out;
  while (dirent* d = ::readdir(listing)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    // The name is made valid UTF-8 for display only; fstatat below still gets the raw bytes, or it
    // would miss such a file. An entry that cannot be examined stays in the list as "unknown" with
    // size 0.
    Entry e{utf8::to_lossy(name), "unknown", 0};
    struct stat st;
    // Looking up the name relative to dir_fd keeps to the directory that was opened, even if its
    // path is renamed meanwhile. A symbolic link is described itself, not its target.
    if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // "file" also covers whatever is neither directory nor link, such as sockets and devices.
      e.kind = S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link" : "file";
      e.size = static_cast<uint64_t>(st.st_size);
    }
    out.entries.push_back(std::move(e));
  }
  ::closedir(listing);
  return out;
}

}  // namespace

// The unit is chosen from the exact byte count, before rounding: 1023 gives "1023B", 1536 gives
// "1.5KB", and 1048575 still gives "1024.0KB".
std::string size_text(uint64_t bytes) {
  constexpr double kKb = 1024.0, kMb = 1024.0 * 1024, kGb = 1024.0 * 1024 * 1024;
  if (bytes < 1024) return fmt::format("{}B", bytes);
  double b = static_cast<double>(bytes);
  if (bytes < 1048576) return fmt::format("{:.1f}KB", b / kKb);
  if (bytes < 1073741824) return fmt::format("{:.1f}MB", b / kMb);
  return fmt::format("{:.1f}GB", b / kGb);
}

std::string LsTool::name() const { return "ls"; }

std::string LsTool::description() const { return "List contents of a directory with file types and sizes."; }

Json LsTool::parameters() const {
  return tool_schema::object({{"path", "string", "Optional. Directory path to list. Default: workspace root."}}, {},
                             Json::array({Json::object(), Json{{"path", "src"}}}));
}

asio::awaitable<ToolOutput> LsTool::execute(Json args, ToolContext ctx) {
  std::string path = tool_args::string_arg(args, "path").value_or(".");
  if (has_nul(path)) co_return ToolOutput::error(nul_path_text(path));
  // Not made canonical: the listing names the directory as it was reached.
  fs::path dir = fs::path(path).is_absolute() ? fs::path(path) : ctx.workspace / path;
  // The check is given the path with its default filled in, so a call without one is judged as
  // ".". `dir` only serves the texts; the opening uses `path`.
  auto job = [workspace = ctx.workspace, path, dir,
              check = opened_check(ctx.opened_path_rules, name(), Json{{"path", path}})] {
    return list_directory(workspace, path, dir, check);
  };
  Listing listing = co_await runtime::spawn_blocking(std::move(job));
  if (listing.error) co_return ToolOutput::error(std::move(*listing.error));

  auto& entries = listing.entries;
  std::vector<std::string> keys;
  // Sorting positions instead of entries keeps keys[i] matched to entries[i], and each name is
  // lowercased just once.
  std::vector<size_t> index(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    index[i] = i;
    keys.push_back(lower_case(entries[i].name));
  }
  // Names that differ only in case, such as "README" and "readme", have equal keys and keep the
  // order in which they were read. A link to a directory sorts among the files.
  std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) {
    bool da = entries[a].kind == "dir", db = entries[b].kind == "dir";
    if (da != db) return da;
    return keys[a] < keys[b];
  });

  std::string out = fmt::format("Directory: {}\n\n", dir.string());
  for (size_t i : index) {
    const auto& e = entries[i];
    fmt::format_to(std::back_inserter(out), "{:<6} {:>8}  {}{}\n", e.kind, size_text(e.size), e.name,
                   e.kind == "dir" ? "/" : "");
  }
  if (entries.empty()) out += "(empty directory)\n";
  else fmt::format_to(std::back_inserter(out), "\n{} entries\n", entries.size());
  co_return ToolOutput::ok(std::move(out));
}

}  // namespace uruz
