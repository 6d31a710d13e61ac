/*
 * Turns configuration text or a file into a CodeConfig. The two formats meet in one place: HCL is
 * parsed and converted to a JSON value, JSON is parsed directly, and `code_config_from_json` then
 * reads the record from either. A file is first checked and loaded whole under a size limit, then
 * sent down one of the two roads by its suffix. Errors of the parsers and of the record reader are
 * caught at each step and thrown again as CodeError with a text that names the step.
 */
#include "config/code_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "byte_order_mark.hpp"
#include "config/hcl_json.hpp"
#include "config/hcl_lexer.hpp"
#include "error.hpp"
#include "json/json_read.hpp"
#include "path_rules.hpp"
#include "tools/workspace_file.hpp"
#include "utf8_text.hpp"

namespace uruz {

using json::read_record;
using json::RecordShape;

namespace {

using json::presence_marks::D;

// The largest configuration read, from a file or given as text.
constexpr size_t kMaxConfigBytes = size_t{16} * 1024 * 1024;

std::string too_large() {
  return fmt::format("the configuration is larger than {} bytes (16 MiB), the most one may hold", kMaxConfigBytes);
}

// An editor may save UTF-8 text with a byte-order mark; it is not part of the text.
std::string_view without_byte_order_mark(std::string_view text) {
  // The UTF-8 mark is the three bytes EF BB BF; text with another mark is left as it is.
  if (byte_order_mark_encoding(text) == MarkedEncoding::Utf8) text.remove_prefix(3);
  return text;
}

// The whole file, or why it cannot be read. Only a regular file of at most
// kMaxConfigBytes is read, opened non-blocking: a path that leads to a device or a
// pipe fails at once instead of being read without end.
std::string read_file(const std::string& path) {
  // Throws every time; the string return type just lets the checks below be written as `return
  // fail(...)`.
  auto fail = [&](const std::string& cause) -> std::string {
    throw CodeError::config(fmt::format("Failed to read config file {}: {}", shown_path(path), cause));
  };
  // `c_str()` would end at the NUL, so `open` would act on a shorter path than the one given.
  if (has_nul(path)) return fail("the path contains a NUL character (U+0000)");
  // O_NONBLOCK keeps the open of a pipe without a writer from waiting, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs executed
  // later.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(std::strerror(errno));
  struct stat st {};
  // The open descriptor is examined, not the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: " + file_kind_text(st.st_mode));
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) return fail(too_large());
  std::string text;
  bool more = false;
  try {
    text = read_descriptor(fd.get(), kMaxConfigBytes, &more);
  } catch (const FileError& e) {
    return fail(e.what());
  }
  if (more) return fail(too_large());  // it grew while it was read
  if (!utf8::is_valid(text))
    throw CodeError::config(fmt::format("Failed to read config file {}: stream did not contain valid UTF-8", path));
  return text;
}

CodeConfig read_checked(const JsonNode& node) {
  try {
    return code_config_from_json(node);
  } catch (const JsonReadError& error) {
    throw CodeError::config(fmt::format("Failed to deserialize HCL config: {}", error.what()));
  }
}

// Parsing and reading are caught apart, so the message tells malformed JSON from well-formed JSON
// with unsuitable values.
CodeConfig from_json_text(std::string_view text) {
  JsonNode node;
  try {
    node = parse_json(without_byte_order_mark(text));
  } catch (const JsonReadError& error) {
    throw CodeError::config(fmt::format("Failed to parse JSON: {}", error.what()));
  }
  return read_checked(node);
}

}  // namespace

CodeConfig code_config_from_json(const JsonNode& node) {
  // A field's place in this list is the index passed to the callback below, so the list and the
  // `case` numbers must change together: `providers` is second and is read by case 1. The third
  // entry, where given, is an alias. The shape is built once and never destroyed, so it stays
  // usable while the program shuts down.
  static const RecordShape& shape = *new RecordShape{"struct CodeConfig",
                                                     {{"defaultModel", D, "default_model"},
                                                      {"providers", D},
                                                      {"storageBackend", D},
                                                      {"sessionsDir", D},
                                                      {"storageUrl", D},
                                                      {"skillDirs", D, "skill_dirs"},
                                                      {"agentDirs", D, "agent_dirs"},
                                                      {"maxToolRounds", D, "max_tool_rounds"},
                                                      {"thinkingBudget", D, "thinking_budget"},
                                                      {"memory", D},
                                                      {"queue", D},
                                                      {"search", D},
                                                      {"agenticSearch", D, "agentic_search"},
                                                      {"agenticParse", D, "agentic_parse"},
                                                      {"defaultParser", D, "default_parser"},
                                                      {"mcpServers", D, "mcp_servers"}}};
  CodeConfig out;
  auto paths = [](const JsonNode& v) { return json::read_list(v, json::read_path); };
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.default_model = json::read_optional<std::string>(&v, json::read_string); break;
      case 1: out.providers = json::read_list(v, provider_config_from_json); break;
      case 2: out.storage_backend = storage_backend_from_json(v); break;
      case 3: out.sessions_dir = json::read_optional<std::string>(&v, json::read_path); break;
      case 4: out.storage_url = json::read_optional<std::string>(&v, json::read_string); break;
      case 5: out.skill_dirs = paths(v); break;
      case 6: out.agent_dirs = paths(v); break;
      case 7: out.max_tool_rounds = json::read_optional<size_t>(&v, json::read_usize); break;
      case 8: out.thinking_budget = json::read_optional<size_t>(&v, json::read_usize); break;
      case 9: out.memory = json::read_optional<MemoryConfig>(&v, memory_config_from_json); break;
      case 10: out.queue = json::read_optional<SessionQueueConfig>(&v, session_queue_config_from_json); break;
      case 11: out.search = json::read_optional<SearchConfig>(&v, search_config_from_json); break;
      case 12:
        out.agentic_search = json::read_optional<AgenticSearchConfig>(&v, agentic_search_config_from_json);
        break;
      case 13: out.agentic_parse = json::read_optional<AgenticParseConfig>(&v, agentic_parse_config_from_json); break;
      case 14:
        out.default_parser = json::read_optional<DefaultParserConfig>(&v, default_parser_config_from_json);
        break;
      case 15: out.mcp_servers = json::read_list(v, mcp_server_config_from_json); break;
    }
  });
  return out;
}

CodeConfig CodeConfig::from_hcl(std::string_view text) {
  // Checked before the text is parsed: a syntax tree takes many times its size.
  if (text.size() > kMaxConfigBytes) throw CodeError::config(too_large());
  Json value;
  try {
    // The mark is removed after the size check, so its bytes count towards the limit. A copy is
    // passed because the parsed document keeps its own source text.
    value = hcl::hcl_to_json(std::string(without_byte_order_mark(text)));
  } catch (const hcl::SyntaxError& error) {
    throw CodeError::config(fmt::format("Failed to parse HCL: {}", error.what()));
  }
  return read_checked(JsonNode::from_value(value));
}

CodeConfig CodeConfig::from_file(const std::string& path) {
  // Outside the `try`, so a read failure keeps its own message and is not wrapped as a parse
  // failure.
  const std::string text = read_file(path);
  // The length test comes first because `size() - 5` would wrap round for a shorter path. The
  // match is case-sensitive: `a.json` is read as JSON, `a.JSON` as HCL.
  const bool is_json = path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0;
  try {
    return is_json ? from_json_text(text) : from_hcl(text);
  } catch (const CodeError& error) {
    throw CodeError::config(fmt::format("Failed to parse HCL config {}: {}", path, error.what()));
  }
}

}  // namespace uruz
