/*
 * Implements a tool that parses a workspace document, reports its structure and, when given a
 * query, has a model answer it from the document's text. execute reads the arguments, then runs
 * prepare on a blocking thread, where load_document opens the file and tries the registered
 * parsers before falling back to plain text. The result comes back as a Prepared value, and the
 * model is called afterwards from the coroutine. Problems travel in two ways: call_error is thrown
 * as an Error, while failure is returned as an ordinary tool output.
 */
#include "tools/builtin/agentic_parse.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "default_parser/default_parser_config.hpp"
#include "document_parser/document_parser.hpp"
#include "error.hpp"
#include "llm/client.hpp"
#include "llm/client_slot.hpp"
#include "path_rules.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/document_config.hpp"
#include "tools/tool_services.hpp"
#include "tools/workspace_file.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

// Applies when neither the arguments nor a configuration give a limit. The parameter description
// states the same number in words, so change both.
constexpr size_t kDefaultMaxChars = 8000;
constexpr uint64_t kMiB = 1048576;
constexpr const char* kSystemPrompt =
    "You are a document analysis assistant. The user will provide document content and ask you to extract "
    "information from it. Answer based solely on the provided content. Be concise.";

// The largest file read as text when no parser takes it: the default parser's limit.
uint64_t text_limit(const DefaultParserConfig* config) {
  const uint64_t mb = config ? config->max_file_size_mb : DefaultParserConfig{}.max_file_size_mb;
  // Saturates instead of wrapping: a limit of 50 gives 52428800 bytes, while a count too large to
  // multiply by kMiB becomes the largest uint64_t.
  return mb > std::numeric_limits<uint64_t>::max() / kMiB ? std::numeric_limits<uint64_t>::max() : mb * kMiB;
}

// Shared answer for files that cannot be opened as regular files, fail while being read, or are
// not valid UTF-8.
std::string binary_file_text(const fs::path& path) {
  return fmt::format(
      "Cannot read `{}` — it appears to be a binary file with no registered parser. Register a DocumentParser for "
      "this format via SessionOptions.",
      path.string());
}

// Missing values are written as null rather than left out, so the metadata keeps the same keys
// whether or not OCR or its model and prompt are set.
Json parser_config_json(const DefaultParserConfig* config) {
  if (!config) return nullptr;
  Json ocr = nullptr;
  if (config->ocr) {
    const auto& o = *config->ocr;
    ocr = Json{{"enabled", o.enabled},
               {"model", o.model ? Json(*o.model) : Json(nullptr)},
               {"prompt", o.prompt ? Json(*o.prompt) : Json(nullptr)},
               {"max_images", o.max_images},
               {"dpi", o.dpi}};
  }
  return Json{{"enabled", config->enabled}, {"max_file_size_mb", config->max_file_size_mb}, {"ocr", std::move(ocr)}};
}

// What the blocking part of a call found: a failure of the call, a failure output,
// or the report so far with the model's prompt. Only Json's destructor can throw: it
// allocates the stack it frees nested values from.
struct Prepared {  // NOLINT(bugprone-exception-escape)
  // Tested before failure in execute, where it ends the call with an exception; the remaining
  // members are meaningful when neither of the two is set.
  std::optional<std::string> call_error;
  std::optional<ToolOutput> failure;
  std::string content;
  Json metadata;
  std::string prompt;  // with a query
};

struct Loaded {
  std::optional<std::string> call_error;
  std::optional<ToolOutput> failure;
  fs::path path;  // canonical
  ParsedDocument document;
};

// The document of the open regular `file` when no parser gives one: its text, read
// from the descriptor up to `limit` bytes.
Loaded read_as_text(const DocumentFile& file, uint64_t limit) {
  Loaded out;
  out.path = file.path();
  // Moves the captured out into the return value, so each use must return at once and not touch
  // out again.
  auto too_large = [&](uint64_t size) {
    out.failure = ToolOutput::error(fmt::format("File too large to read as text: {} ({} bytes, limit {} bytes)",
                                                file.path().string(), size, limit));
    return std::move(out);
  };
  // Refuses by the size known at opening, before reading anything; the read below enforces the
  // limit again in case the file has grown.
  if (file.size() > limit) return too_large(file.size());
  std::string text;
  try {
    // The parsers were given this same descriptor and may have left its offset elsewhere, so
    // reading starts again from the beginning.
    if (::lseek(file.fd(), 0, SEEK_SET) < 0) throw FileError("seek failed");
    bool more = false;
    text = read_descriptor(file.fd(), limit, &more);
    if (more) {
      // The file grew while it was read.
      struct stat st {};
      // Reports the current size, as the one taken at opening is out of date. If fstat fails,
      // limit + 1 is the smallest size that is certainly over the limit.
      return too_large(::fstat(file.fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : limit + 1);
    }
  } catch (const FileError&) {
    out.failure = ToolOutput::error(binary_file_text(file.path()));
    return out;
  }
  // Text that is not UTF-8 is treated as binary, so it does not reach the JSON metadata, the
  // report or the prompt.
  if (!utf8::is_valid(text)) {
    out.failure = ToolOutput::error(binary_file_text(file.path()));
    return out;
  }
  out.document = ParsedDocument::from_text(std::move(text));
  return out;
}

// Opens the path under the workspace rules and gives the parsers the first chance at it. The size
// limit is applied here to the plain text fallback, not to what a parser accepts.
Loaded load_document(const fs::path& workspace, const std::string& path, const DocumentParserRegistry* parsers,
                     uint64_t limit) {
  Loaded out;
  OpenedEntry entry;
  try {
    entry = open_in_workspace(workspace, path, OpenFor::File);
  } catch (const PathRuleError& e) {
    // A path that breaks the rules is an error of the call itself, unlike an unreadable file,
    // which gives a failure output.
    out.call_error = e.what();
    return out;
  } catch (const FileError& e) {
    // It is there but cannot be read as a regular file (a directory, a pipe, no
    // permission).
    out.failure = ToolOutput::error(binary_file_text(e.path().empty() ? workspace / path : e.path()));
    return out;
  }
  std::optional<DocumentFile> opened;
  try {
    // Ownership of the descriptor moves into the DocumentFile. The path is passed without a move
    // because the handler below still needs it.
    opened.emplace(DocumentFile::adopt(std::move(entry.fd), entry.path));
  } catch (const DocumentParseError&) {
    // Its metadata cannot be read from the descriptor.
    out.failure = ToolOutput::error(fmt::format("File not found: {}", entry.path.string()));
    return out;
  }
  const DocumentFile& file = *opened;
  if (parsers) {
    // An empty result means that no parser produced a document, and control falls through to
    // reading the file as text.
    if (auto document = parsers->parse_file_document(file)) {
      out.path = file.path();
      out.document = std::move(*document);
      return out;
    }
  }
  return read_as_text(file, limit);
}

// Does the file access, parsing and formatting in one go, without touching the model, so that it
// can run on a blocking thread.
Prepared prepare(const fs::path& workspace, const AgenticParseArgs& call, const DocumentParserRegistry* parsers,
                 const DefaultParserConfig* parser_config) {
  Prepared out;
  Loaded loaded = load_document(workspace, call.path, parsers, text_limit(parser_config));
  if (loaded.call_error || loaded.failure) {
    out.call_error = std::move(loaded.call_error);
    out.failure = std::move(loaded.failure);
    return out;
  }
  const ParsedDocument& document = loaded.document;
  const std::string path = loaded.path.string();
  // Counted over the document's pieces: a joined copy would double what a large
  // document holds.
  const TextStatistics statistics = document_statistics(document);
  const size_t lines = statistics.lines();
  const size_t words = statistics.words();
  const size_t blocks = document.blocks.size();
  const size_t non_empty = document.non_empty_block_count();
  // Auto is resolved here from the canonical path and the statistics, so the report, metadata and
  // prompt name the concrete strategy. An explicit choice is kept as given.
  const ParseStrategy strategy =
      call.strategy.value == ParseStrategy::Auto ? ParseStrategy::detect(loaded.path, statistics) : call.strategy;
  // Rendered even without a query, since the metadata reports the truncation and the number of
  // blocks included.
  const RenderedDocument rendered = render_document_for_llm(document, call.max_chars);

  out.content = fmt::format(
      "# Agentic Parse: `{}`\n\n- **Strategy**: `{}`\n- **Default Parser**: `{}`\n- **Blocks**: {} (non-empty: "
      "{})\n- **Lines**: {}\n- **Words**: {}\n",
      path, strategy.label(), describe_default_parser_config(parser_config), blocks, non_empty, lines, words);
  out.content += build_structural_summary(document, strategy);
  out.metadata = Json{{"file", path},
                      {"strategy", strategy.label()},
                      {"default_parser", parser_config_json(parser_config)},
                      {"blocks", blocks},
                      {"non_empty_blocks", non_empty},
                      {"lines", lines},
                      {"words", words},
                      {"llm_used", call.query.has_value()},
                      {"llm_input_truncated", rendered.truncated},
                      {"llm_blocks_included", rendered.blocks_included}};
  if (call.query) {
    // Tells the model that it sees part of the document, so that it does not take the excerpt for
    // the whole. Nothing is added when the text fits.
    const std::string note = rendered.truncated
                                 ? fmt::format("\nLLM input was truncated to {} chars across {} block(s).",
                                               call.max_chars, rendered.blocks_included)
                                 : std::string();
    out.prompt =
        fmt::format("Document: `{}`\nParse strategy: {}\n\n--- DOCUMENT ---\n{}\n--- END DOCUMENT ---{}\n\nQuery: {}",
                    path, strategy.label(), rendered.text, note, *call.query);
  }
  return out;
}

}  // namespace

// Each setting is resolved on its own: the argument wins, then the configuration, then the
// built-in default. With a configured max_chars of 5000, a call passing 6000 gets 6000 and a call
// passing none gets 5000. The path has no fallback, and its absence throws.
AgenticParseArgs read_agentic_parse_args(const Json& args, const AgenticParseConfig* config) {
  AgenticParseArgs out;
  auto path = tool_args::string_arg(args, "path");
  if (!path) throw Error(tool_args::required_text("path"));
  out.path = std::move(*path);
  out.query = tool_args::string_arg(args, "query");
  if (auto strategy = tool_args::string_arg(args, "strategy")) {
    out.strategy = ParseStrategy::from_str(*strategy);
  } else if (config) {
    out.strategy = ParseStrategy::from_str(config->default_strategy);
  }
  if (auto max_chars = tool_args::whole_number_arg(args, "max_chars")) {
    out.max_chars = static_cast<size_t>(*max_chars);
  } else {
    out.max_chars = config ? config->max_chars : kDefaultMaxChars;
  }
  return out;
}

AgenticParseTool::AgenticParseTool(std::shared_ptr<const LlmClientSlot> client, const ToolServices& services)
    : client_(std::move(client)),
      config_(services.agentic_parse_config),
      parser_config_(services.default_parser_config),
      parsers_(services.document_parsers) {
  // Tests the member, because the parameter has already been moved from by the initializer list.
  if (!client_) throw Error("agentic_parse needs a model client");
}

std::string AgenticParseTool::name() const { return "agentic_parse"; }

std::string AgenticParseTool::description() const {
  return "Intelligent document parsing with LLM-enhanced extraction. Supports PDFs, Word docs, spreadsheets (via "
         "registered parsers), Markdown, source code, CSV, and more. Automatically detects the optimal parse "
         "strategy. Provide a `query` to extract specific information using the LLM.";
}

Json AgenticParseTool::parameters() const {
  Json schema = tool_schema::object(
      {{"path", "string",
        "Required. Path to the file to parse, relative to the workspace or absolute. Always provide this exact field "
        "name: 'path'."},
       {"query", "string",
        "Optional. Extraction goal or question, for example 'What are the key findings?'. Triggers LLM-enhanced "
        "extraction."},
       {"strategy", "string", "Optional. Parse strategy. Default: auto."},
       {"max_chars", "integer", "Optional. Maximum characters of document content sent to the LLM. Default: 8000."}},
      {"path"},
      Json::array({Json{{"path", "README.md"}}, Json{{"path", "report.pdf"},
                                                     {"query", "What are the key findings?"},
                                                     {"strategy", "narrative"},
                                                     {"max_chars", 6000}}}));
  // Added afterwards, as the property rows above carry just a name, type and description. The
  // names offered here must be ones that ParseStrategy::from_str understands.
  schema["properties"]["strategy"]["enum"] = Json::array({"auto", "structured", "narrative", "tabular", "code"});
  return schema;
}

asio::awaitable<ToolOutput> AgenticParseTool::execute(Json args, ToolContext ctx) {
  // Holding the shared pointer for the whole call keeps this client alive across both suspensions.
  std::shared_ptr<LlmClient> client = client_->get();
  // Done before the job is started, so bad arguments throw without any file being opened.
  AgenticParseArgs call = read_agentic_parse_args(args, config_.get());
  // The job runs on another thread, so it captures copies and shared pointers rather than
  // references. call is copied, not moved, because its query is tested again after the job.
  auto job = [workspace = ctx.workspace, call, parsers = parsers_, parser_config = parser_config_] {
    return prepare(workspace, call, parsers.get(), parser_config.get());
  };
  Prepared prepared = co_await runtime::spawn_blocking(std::move(job));
  if (prepared.call_error) throw Error(*prepared.call_error);
  if (prepared.failure) co_return std::move(*prepared.failure);

  std::string content = std::move(prepared.content);
  if (call.query) {
    std::string answer;
    // A failed model call does not fail the tool: the error text takes the place of the answer,
    // and the structural report already built is still returned.
    try {
      SharedMessages messages{Message::user(std::move(prepared.prompt))};
      // The empty tool list means that the model is offered no tools and is expected to answer in
      // text.
      LlmResponse response = co_await client->complete(std::move(messages), std::string(kSystemPrompt), ToolList{});
      answer = response.message.text();
    } catch (const std::exception& e) {
      answer = fmt::format("[LLM extraction failed: {}]", Error::from(e).long_text());
    }
    content += fmt::format("\n## Query Answer\n\n{}\n", answer);
  }
  co_return ToolOutput::ok(std::move(content)).with_metadata(std::move(prepared.metadata));
}

}  // namespace uruz
