/*
 * Each reader checks that the arguments are an object and that the member has the wanted type
 * before converting it, so malformed input gives an absent value.
 */
#include "tools/builtin/args.hpp"

namespace uruz::tool_args {

std::optional<std::string> string_arg(const Json& args, const std::string& key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint64_t> whole_number_arg(const Json& args, const std::string& key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // A number stored as signed still counts: 5 gives 5, -1 gives nothing. Testing the sign first
  // keeps the cast from wrapping.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

bool true_arg(const Json& args, const std::string& key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string required_text(const std::string& key) { return key + " parameter is required"; }

}  // namespace uruz::tool_args
