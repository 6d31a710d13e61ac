// Reading and replacing files for the file tools. Replacing never leaves the
// workspace: every path step is opened beneath a descriptor of the workspace
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS; where the kernel lacks it,
// each directory is opened with O_NOFOLLOW and a final link is checked to stay
// inside), and the new content goes to a temporary sibling that is synced and
// renamed over the target, so a failed write leaves the old file whole. Blocking:
// call from the blocking pool (or a thread of your own), never a runtime worker.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace uruz {

// A failed file operation; what() is the system's text (for example "Is a directory").
class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& text) : std::runtime_error(text) {}
};

// The whole file as text; throws FileError, also when it is not valid UTF-8
// ("stream did not contain valid UTF-8").
std::string read_text_file(const std::filesystem::path& path);

// The same for `target` inside the canonical `workspace`, opened beneath it: a link
// that leads out of the workspace is refused.
std::string read_text_file_in_workspace(const std::filesystem::path& workspace, const std::filesystem::path& target);

// Replaces (or creates) `target`, a path inside the canonical `workspace`, with
// `content`. A symbolic link in its place is followed to its target, which must be
// inside the workspace too; an existing file keeps its mode (and its owner where
// the process may set it). Throws FileError.
void replace_file_in_workspace(const std::filesystem::path& workspace, const std::filesystem::path& target,
                               std::string_view content);

}  // namespace uruz
