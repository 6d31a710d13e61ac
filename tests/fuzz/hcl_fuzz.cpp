// A randomised run of the HCL configuration reader. Inputs come from a grammar
// generator (documents that must parse) and from mutations of them (anything at
// all); every input goes through the parser, the JSON conversion and the record
// reader. A run fails on a crash, a sanitizer report, an exception other than the
// reader's own errors, a generated document that does not parse, a converted value
// holding invalid UTF-8, or an input that takes longer than the watchdog allows.
//
//   hcl_fuzz [--seconds N] [--iterations N] [--seed N]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/code_config.hpp"
#include "config/hcl_json.hpp"
#include "config/hcl_lexer.hpp"
#include "config/hcl_parser.hpp"
#include "error.hpp"
#include "utf8_text.hpp"

namespace {

using uruz::Json;

// The single source of randomness, seeded once in run and used only by the main thread. The same
// seed therefore repeats the same inputs in the same build.
std::mt19937_64 rng;

// n must be at least 1, because n - 1 would wrap around for 0.
size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
// pick gives 0 to 99, so chance(30) holds for 0 to 29.
bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

// Each entry must be a legal identifier, since names are written unquoted into documents that have
// to parse.
const std::vector<std::string> kNames = {
    "name",          "api_key", "providers",    "models",   "mcp_servers",   "env",
    "headers",       "queue",   "memory",       "search",   "lane_handlers", "timeout_ms",
    "default_model", "x",       "a_b_c",        "_lead",    "trail_",        "\xC3\x9F_\xC3\xA9",
    "dash-ed",       "Execute", "\u540D\u524D", "caf\u00E9"};

std::string name() { return kNames[pick(kNames.size())]; }

// Declared early because templates and heredocs contain expressions, and expressions contain them.
std::string expr(int depth);

std::string string_literal() {
  // The doubled backslashes put HCL escapes, not the characters themselves, into the document.
  // "$${" and "%%{" are the escaped template markers and stay literal text.
  static const std::vector<std::string> parts = {"plain", "\\n",     "\\t",          "\\\"",
                                                 "\\\\",  "\\u00e9", "\\U0001F600",  "$${x}",
                                                 "%%{y}", " ",       "\xE2\x82\xAC", "openai/gpt-4o"};
  std::string out = "\"";
  for (size_t i = pick(4); i > 0; --i) out += parts[pick(parts.size())];
  return out + "\"";
}

// The inner expression may contain quoted strings of its own, so the reader has to follow the
// nesting and cannot stop at the next quote. Every directive opened here is also closed.
std::string template_literal(int depth) {
  std::string out = "\"a";
  switch (pick(4)) {
    case 0: out += "${" + expr(depth + 1) + "}"; break;
    case 1: out += "${~ " + expr(depth + 1) + " ~}"; break;
    case 2: out += "%{ if " + expr(depth + 1) + " }y%{ else }n%{ endif }"; break;
    default: out += "%{ for v in " + expr(depth + 1) + " }${v}%{ endfor }"; break;
  }
  return out + "b\"";
}

std::string heredoc(int depth) {
  const bool flush = chance(50);
  std::string out = flush ? "<<-EOT\n" : "<<EOT\n";
  for (size_t i = pick(3); i > 0; --i) out += std::string(pick(4), ' ') + "line ${" + expr(depth + 1) + "}\n";
  // The closing marker must stand alone on its line.
  return out + (flush ? "  EOT\n" : "EOT\n");
}

std::string expr(int depth) {
  // Stops the recursion: each nested call passes a larger depth, and below level 6 only a number
  // is produced.
  if (depth > 6) return std::to_string(pick(100));
  switch (pick(22)) {
    case 0: return "null";
    case 1: return chance(50) ? "true" : "false";
    case 2: return std::to_string(static_cast<int64_t>(rng()));
    // The extra digit multiplies the draw by ten, so draws above 1844674407370955161 no longer fit
    // in 64 bits.
    case 3: return std::to_string(rng()) + "0";
    // Exponents reach 399, beyond the largest double of about 1.8e308, so overflow is covered too.
    case 4:
      return std::to_string(pick(1000)) + "." + std::to_string(pick(1000)) +
             (chance(30) ? "e" + std::to_string(pick(400)) : "");
    case 5: return string_literal();
    case 6: return template_literal(depth);
    // Depth 0 comes only from body, where the value ends its line. Deeper down, a bracket or
    // operator could follow the end marker.
    case 7: return depth == 0 ? heredoc(depth) : string_literal();  // only as a whole value
    case 8: {
      std::string out = "[";
      // The separator also follows the last item, so trailing commas are covered.
      for (size_t i = pick(4); i > 0; --i) out += expr(depth + 1) + (chance(80) ? ", " : ",\n");
      return out + "]";
    }
    case 9: {
      std::string out = "{";
      for (size_t i = pick(4); i > 0; --i) {
        std::string key = chance(50) ? name() : chance(50) ? string_literal() : "(" + expr(depth + 1) + ")";
        out += key + (chance(50) ? " = " : ": ") + expr(depth + 1) + (chance(50) ? ", " : "\n");
      }
      return out + "}";
    }
    // The three variables are prepared in run: one holds plain text, one holds invalid UTF-8 and
    // one is unset.
    case 10: return "env(" + (chance(70) ? "\"URUZ_FUZZ_" + std::to_string(pick(3)) + "\"" : expr(depth + 1)) + ")";
    case 11: return "env()";
    case 12: return (chance(50) ? "ns::" : "") + name() + "(" + expr(depth + 1) + (chance(30) ? "..." : "") + ")";
    case 13: return "var." + name() + "[" + expr(depth + 1) + "]" + (chance(50) ? ".*.id" : "[*].id");
    case 14: return "(" + expr(depth + 1) + ")";
    case 15: return expr(depth + 1) + " ? " + expr(depth + 1) + " : " + expr(depth + 1);
    case 16: {
      // The 13 in the pick below must match the number of operators listed here.
      static const char* ops[] = {"+", "-", "*", "/", "%", "==", "!=", "<", ">", "<=", ">=", "&&", "||"};
      return expr(depth + 1) + " " + ops[pick(13)] + " " + expr(depth + 1);
    }
    case 17: return (chance(50) ? "!" : "-") + expr(depth + 1);
    case 18: return "[for k, v in " + expr(depth + 1) + " : v if k != 0]";
    case 19: return "{for k, v in " + expr(depth + 1) + " : k => v...}";
    // These are two index steps, although "0.1" alone would read as a decimal number.
    case 20: return "a.0.1";
    default: return name();
  }
}

// Writes up to seven entries at the top level and three in a nested block; zero is possible, so an
// empty document is also tested. Blocks nest to depth 4, while every attribute value starts again
// at expression depth 0.
std::string body(int depth, const std::string& indent) {
  std::string out;
  for (size_t i = pick(depth == 0 ? 8 : 4); i > 0; --i) {
    if (depth < 4 && chance(40)) {
      out += indent + name();
      for (size_t l = pick(3); l > 0; --l) out += chance(50) ? " \"label\"" : " label";
      out += " {\n" + body(depth + 1, indent + "  ") + indent + "}\n";
    } else {
      out += indent + name() + " = " + expr(0) + (chance(20) ? " # note" : "") + "\n";
    }
  }
  return out;
}

// Applies one to six random edits at byte positions, which can split a multi-byte character.
std::string mutate(std::string text) {
  static const std::vector<std::string> tokens = {
      "${", "%{", "}", "{", "[", "]", "(", ")", "\"", "\n", "=", ",", "...", "::", " for ", " in ", " if ", "~", "\\u",
      "/*", "*/", "#", "<<EOT\n", "<<-", "EOT\n", "\\", "\xff", "\xC3", std::string(1, '\0'), "?", ":", "=>", ".*",
      "[*]", "-", "!", "env(", "providers {",
      // Characters no identifier holds, and ones it may.
      "\u00A0", "\u200B", "\u202E", "\uFEFF", "\u0301", "\U0001F642", "\u540D", "\u00E9"};
  for (size_t n = 1 + pick(6); n > 0; --n) {
    // The position may equal the length, which is valid for inserting; erasing and overwriting
    // check for it first.
    const size_t at = text.empty() ? 0 : pick(text.size() + 1);
    switch (pick(5)) {
      case 0: text.insert(at, tokens[pick(tokens.size())]); break;
      case 1:
        if (!text.empty() && at < text.size()) text.erase(at, 1 + pick(std::min<size_t>(8, text.size() - at)));
        break;
      case 2:
        if (at < text.size()) text[at] = static_cast<char>(rng());
        break;
      case 3:
        if (!text.empty()) {
          const size_t from = pick(text.size());
          text.insert(at, text.substr(from, 1 + pick(16)));
        }
        break;
      // Repeats one opening or prefix character up to 200 times, which drives the parser into deep
      // nesting.
      default: text.insert(at, std::string(1 + pick(200), "[({\"-!"[pick(6)])); break;
    }
  }
  return text;
}

bool valid_strings(const Json& value) {
  if (value.is_string()) return uruz::utf8::is_valid(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Keys are checked as well as values, since a key can come from an expression.
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!uruz::utf8::is_valid(it.key()) || !valid_strings(it.value())) return false;
  }
  if (value.is_array())
    for (const auto& item : value)
      if (!valid_strings(item)) return false;
  return true;
}

// Guards current_input, which the main thread replaces and the watchdog reads when it reports a
// stall.
std::mutex current_mutex;
std::string current_input;
std::atomic<uint64_t> progress{0};

// Aborts the whole process, so the watchdog can end the run while the main thread is still stuck
// in the parser.
[[noreturn]] void report(const char* what, const std::string& input) {
  std::fprintf(stderr, "hcl_fuzz: %s\n--- input (%zu bytes) ---\n%s\n--- end ---\n", what, input.size(), input.c_str());
  std::abort();
}

void run_one(const std::string& input, bool must_parse) {
  {
    std::lock_guard lock(current_mutex);
    current_input = input;
  }
  // Only SyntaxError counts as a refusal; an exception of another type is not caught here and ends
  // the run.
  try {
    Json value = uruz::hcl::hcl_to_json(input);
    if (!value.is_object()) report("conversion gave a non-object", input);
    if (!valid_strings(value)) report("conversion produced invalid UTF-8", input);
  } catch (const uruz::hcl::SyntaxError& error) {
    if (must_parse) report((std::string("generated document refused: ") + error.what()).c_str(), input);
  }
  // must_parse plays no part here, because a document with valid syntax may still be an invalid
  // configuration. Such a refusal must carry the kind Config.
  try {
    uruz::CodeConfig::from_hcl(input);
  } catch (const uruz::CodeError& error) {
    if (error.kind() != uruz::CodeError::Kind::Config) report("unexpected error kind", input);
  }
  // Relaxed order is enough: the watchdog only looks for a change in the number, and the input
  // text has its own lock.
  progress.fetch_add(1, std::memory_order_relaxed);
}

int run(int argc, char** argv) {
  double seconds = 0;
  uint64_t iterations = 0;
  uint64_t seed = std::random_device{}();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--iterations")) iterations = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--seed")) seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  // Without any limit the run lasts 60 seconds. With only --iterations there is no time limit, and
  // with both the first one reached ends the run.
  if (seconds <= 0 && iterations == 0) seconds = 60;
  rng.seed(seed);
  // The environment is set before the watchdog starts, since setenv must not run alongside threads
  // that read it.
  setenv("RIR_URUZ_LOG", "error", 1);
  setenv("URUZ_FUZZ_0", "value", 1);
  setenv("URUZ_FUZZ_1", "\xff\xfe", 1);
  unsetenv("URUZ_FUZZ_2");

  // One input may take at most this long: a stalled parser is a failure.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    uint64_t last = progress.load();
    auto since = std::chrono::steady_clock::now();
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      uint64_t now = progress.load();
      // Each finished input restarts the 30 seconds, so the limit applies to a single input and
      // not to the run.
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(30)) {
        std::lock_guard lock(current_mutex);
        report("an input ran for more than 30 seconds", current_input);
      }
    }
  });

  const auto start = std::chrono::steady_clock::now();
  uint64_t generated = 0;
  uint64_t mutated = 0;
  std::string previous;
  // Limits are checked between rounds, and a round runs two inputs: --iterations 10 means 20
  // inputs.
  for (uint64_t n = 0;; ++n) {
    if (iterations && n >= iterations) break;
    if (seconds > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds)
      break;
    std::string doc = body(0, "");
    run_one(doc, true);
    ++generated;
    // In about a fifth of the rounds the last mutated input is put in front, so damage can build
    // up over several rounds.
    std::string input = mutate(chance(20) && !previous.empty() ? previous + doc : doc);
    run_one(input, false);
    ++mutated;
    previous = std::move(input);
  }
  // Must come before the join, because the watchdog loop ends only once it sees this flag.
  done = true;
  watchdog.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Reached only if no input led to report, which does not return. The seed is printed so that the
  // run can be repeated.
  std::printf("hcl_fuzz: seed %llu, %llu generated and %llu mutated inputs in %.1f s, no faults\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(generated),
              static_cast<unsigned long long>(mutated), elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hcl_fuzz: %s\n", e.what());
    return 1;
  }
}
