#include "tools/builtin/ls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include <sys/stat.h>

#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "text_case.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  std::string kind;  // "dir", "file", "link" or "unknown"
  uint64_t size = 0;
};

struct Listing {
  std::optional<std::string> error;
  std::vector<Entry> entries;
};

Listing list_directory(const fs::path& dir) {
  std::error_code ec;
  auto status = fs::status(dir, ec);
  if (ec || !fs::exists(status)) return {fmt::format("Directory not found: {}", dir.string()), {}};
  if (!fs::is_directory(status)) return {fmt::format("Not a directory: {}", dir.string()), {}};
  fs::directory_iterator it(dir, ec);
  if (ec) return {fmt::format("Failed to read directory {}: {}", dir.string(), ec.message()), {}};
  Listing listing;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    Entry e{utf8::to_lossy(entry.path().filename().string()), "unknown", 0};
    std::error_code type_ec;
    auto type = entry.symlink_status(type_ec);
    struct stat st;
    if (!type_ec && ::lstat(entry.path().c_str(), &st) == 0) {
      e.kind = fs::is_directory(type) ? "dir" : fs::is_symlink(type) ? "link" : "file";
      e.size = static_cast<uint64_t>(st.st_size);
    }
    listing.entries.push_back(std::move(e));
  }
  return listing;
}

}  // namespace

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
  // Not made canonical: the listing names the directory as it was reached.
  fs::path dir = fs::path(path).is_absolute() ? fs::path(path) : ctx.workspace / path;
  auto job = [dir] { return list_directory(dir); };
  Listing listing = co_await runtime::spawn_blocking(std::move(job));
  if (listing.error) co_return ToolOutput::error(std::move(*listing.error));

  auto& entries = listing.entries;
  std::vector<std::string> keys;
  std::vector<size_t> index(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    index[i] = i;
    keys.push_back(lower_case(entries[i].name));
  }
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
