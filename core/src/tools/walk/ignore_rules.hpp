// The rules of one ignore file (".gitignore", ".ignore", a repository's exclude file
// or the user's global git ignore file), in git's pattern language: "#" comments,
// "!" re-includes, a trailing "/" for directories only, a leading or inner "/"
// anchoring the pattern to the file's directory, "**" for any number of directories,
// "*", "?", sets and backslash escapes. Immutable after parsing; any thread may match.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace uruz::tools::walk {

enum class IgnoreMatch { None, Ignore, Whitelist };

class IgnoreRules {
 public:
  // Lines that do not form a valid pattern are left out.
  static std::shared_ptr<const IgnoreRules> parse(std::string_view text);
  // nullptr when the file cannot be read or holds no rule.
  static std::shared_ptr<const IgnoreRules> load(const std::string& path);

  IgnoreRules() = default;
  ~IgnoreRules();
  IgnoreRules(const IgnoreRules&) = delete;
  IgnoreRules& operator=(const IgnoreRules&) = delete;

  bool empty() const { return rules_.empty(); }

  // The verdict of the last rule that matches `path` ("/"-separated, relative to the
  // directory of the ignore file); None when no rule matches.
  IgnoreMatch match(std::string_view path, bool is_dir) const;

 private:
  enum class Kind { Name, NameSuffix, Path, Regex };
  struct Rule {
    Kind kind;
    std::string literal;
    bool negated = false;
    bool dir_only = false;
    std::unique_ptr<re2::RE2> regex;
  };
  bool add_line(std::string_view line);

  std::vector<Rule> rules_;
};

}  // namespace uruz::tools::walk
