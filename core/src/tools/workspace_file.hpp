// Opening, reading and replacing files for the file tools, never outside the
// workspace. A path is walked one component at a time from a descriptor of the
// workspace: each step is opened beneath the directory before it with no link
// followed by the system (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS; the
// same with O_NOFOLLOW where the kernel lacks openat2), and a symbolic link met on
// the way is read and its target walked the same way. A relative target goes on
// from the link's directory; an absolute one is followed when it names a place
// inside the workspace (by the workspace's canonical path, or once made canonical)
// and goes on from the workspace; a ".." above the workspace, or a target outside
// it, is refused. So what a path names is decided and opened once, from
// descriptors, and a link swapped in between cannot carry a read or a write out.
//
// Files are opened non-blocking and only regular files are read or written (and
// directories listed), so a named pipe or a device never holds a call. Replacing
// writes a temporary sibling that is synced and renamed over the target, so a
// failed write leaves the old file whole, and never writes inside a git directory
// of the workspace (tools/git_directory.hpp).
//
// A caller may have what is opened judged once more: an `OpenedCheck` is given the
// path the open descriptor names (by the system's record of it), after the open
// and before anything is read or written, and refuses by throwing AccessRefused.
//
// Blocking calls: run them on the blocking pool (or a thread of your own), never on
// a runtime worker. Calls share nothing.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "file_io.hpp"

namespace uruz {

enum class OpenFor { File, Directory, FileOrDirectory };

// An open, or a write, that a rule refuses; what() is the whole text for the model
// ("Refused to write inside the repository's git directory: .git/config").
class AccessRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Asked with the canonical path that an open descriptor names, before anything is
// read or written through it; throws AccessRefused to refuse. An empty one asks
// nothing.
using OpenedCheck = std::function<void(const std::filesystem::path& opened)>;

// An entry of the workspace open for reading.
struct OpenedEntry {
  // O_RDONLY | O_NONBLOCK, with O_DIRECTORY for a directory.
  FileDescriptor fd;
  // The workspace joined with every step the walk took: the canonical path.
  std::filesystem::path path;
  bool is_directory = false;
  uint64_t size = 0;
};

// Opens `path` (relative to the canonical `workspace`, or absolute) for reading.
// Throws PathRuleError when it cannot be resolved inside the workspace ("Failed to
// resolve path: {os text}" with code() the errno, "Path escapes workspace: {path}",
// or the NUL text of the path rules), and FileError carrying the canonical path when
// what it names may not be opened: a directory where a file is asked for ("Is a
// directory", code EISDIR), anything but a directory where one is asked for ("Not a
// directory", ENOTDIR), any other kind of file ("not a regular file: a named pipe"),
// or what the system refuses (with its errno). `check` is asked on what was opened.
OpenedEntry open_in_workspace(const std::filesystem::path& workspace, std::string_view path, OpenFor want,
                              const OpenedCheck& check = {});

// The whole regular file `path` as UTF-8 text; throws as open_in_workspace, and
// FileError "stream did not contain valid UTF-8". Sets `canonical` when given.
std::string read_text_file_in_workspace(const std::filesystem::path& workspace, std::string_view path,
                                        std::filesystem::path* canonical = nullptr, const OpenedCheck& check = {});

// The canonical path that `path` (relative to the canonical `workspace`, or
// absolute) reaches, links followed as open_in_workspace follows them; the part
// below the last entry that exists is joined as written (normalised). Throws
// PathRuleError as open_in_workspace does ("Path escapes workspace: {path}" with
// code EXDEV), or with the errno of a walk that cannot go on.
std::filesystem::path reached_path(const std::filesystem::path& workspace, std::string_view path);

// The directory that holds `path`'s final component, open beneath the workspace,
// each missing directory on the way made with mkdirat in the one before it.
struct ParentDirectory {
  FileDescriptor fd;
  std::string name;            // the final component, not resolved
  std::filesystem::path path;  // the canonical directory joined with `name`
};

// Throws PathRuleError ("Path escapes workspace: {path}" also when a ".." follows a
// directory that had to be made, before anything is made; "Invalid path or parent
// directory doesn't exist: {path}" for a path without a final name; the NUL text)
// and FileError when a directory cannot be made or walked.
ParentDirectory open_parent_directory(const std::filesystem::path& workspace, std::string_view path);

// Replaces (or creates) `target`, a path inside the canonical `workspace`, with
// `content`. A symbolic link in its place is followed to its target, which must be
// inside the workspace too; an existing file keeps its mode (and its owner where
// the process may set it). What the write reaches (the directory open for it
// joined with the name) is judged before anything is made: inside a git directory
// of the workspace it throws AccessRefused with git_directory_refusal's text, and
// `check` is asked. Throws FileError.
void replace_file_in_workspace(const std::filesystem::path& workspace, std::string_view target,
                               std::string_view content, const OpenedCheck& check = {});

// Opens the directory `relative` ("/"-separated, no "..") below the directory open as
// `base_fd`, never through a symbolic link: for listing (O_RDONLY), or with O_PATH
// for looking names up. -1 with errno set on failure.
int open_directory_below(int base_fd, std::string_view relative, int mode = O_RDONLY);

// Opens the entry `name` of the directory open as `dir_fd` for reading: non-blocking,
// a link not followed; -1 with errno set on failure (ELOOP for a link).
int open_entry_for_reading(int dir_fd, const char* name);

// The content of the regular file `name`, relative to the directory open as `dir_fd`
// (AT_FDCWD for a path of the process), opened non-blocking, links followed only
// when `follow_links`. nullopt when it cannot be opened or read or is not a regular
// file. For the small files the tools consult on the side (ignore files).
std::optional<std::string> read_regular_file(int dir_fd, const std::string& name, bool follow_links);

}  // namespace uruz
