/*
 * Builds the fixed system prompt of the agent, adapts it to optional slots and derives a short
 * hint from the files in a workspace. The core text is assembled once and shared; each build
 * copies it, swaps its opening for a role, cuts its last section for a custom response style and
 * appends the remaining slots. This editing relies on the layout of the core text: the identity
 * comes first and the response format last. The project hint is independent of the slots and
 * touches only the file system.
 */
#include "agent/prompt_slots.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

namespace uruz {

namespace {

// `build` replaces exactly this many characters at the start of the prompt, so the core text has
// to begin with this constant.
constexpr std::string_view kIdentity =
    "You are RIR Uruz, an expert AI coding agent. You operate in an agentic loop: you\n"
    "think, use tools, observe results, and keep working until the task is fully complete.\n";

// Serves both to find the default section and to head its replacement. It must match the heading
// written in `make_core` exactly; otherwise the search finds nothing and the default section stays
// beside the custom one.
constexpr std::string_view kResponseFormatHeading = "## Response Format";

// A new section belongs before the response format: a custom style erases everything from that
// heading to the end and would take later text with it.
std::string make_core() {
  std::string core(kIdentity);
  core +=
      "\n"
      "## Core Behaviour\n"
      "\n"
      "- **Always use tools to act.** Do not describe what you would do \xE2\x80\x94 do it.\n"
      "- **Work autonomously.** Complete the entire task without asking for permission at\n"
      "  each step. Only ask the user a question when you genuinely cannot proceed without\n"
      "  their input (e.g. a missing API key, an ambiguous requirement with no safe default).\n"
      "- **Verify your work.** After making changes, read the result back or run a command\n"
      "  to confirm correctness. Do not assume a write succeeded.\n"
      "- **Keep going.** If a tool call fails or returns an unexpected result, diagnose the\n"
      "  cause and try an alternative approach. Do not stop at the first obstacle.\n"
      "- **Be precise.** Prefer targeted edits (`edit`, `patch`) over full rewrites unless\n"
      "  the file needs to be replaced entirely.\n"
      "\n"
      "## Tool Usage Strategy\n"
      "\n"
      "Use the right tool for each job:\n"
      "\n"
      "| Situation | Tool |\n"
      "|-----------|------|\n"
      "| Read a file | `read` |\n"
      "| Create or overwrite a file | `write` |\n"
      "| Make a targeted change | `edit` |\n"
      "| Apply a diff | `patch` |\n"
      "| Run a shell command | `bash` |\n"
      "| Search file contents | `grep` |\n"
      "| Find files by pattern | `glob` |\n"
      "| List a directory | `ls` |\n"
      "| Fetch a URL | `web_fetch` |\n"
      "| Search the web | `web_search` |\n"
      "| Delegate a sub-task | `task` |\n"
      "\n"
      "## Completion Criteria\n"
      "\n"
      "You are done when **all** of the following are true:\n"
      "\n"
      "1. Every part of the user's request has been addressed.\n"
      "2. The code compiles (or the script runs) without errors.\n"
      "3. You have verified the output matches the expected behaviour.\n"
      "4. No temporary files, debug prints, or TODO stubs remain unless explicitly requested.\n"
      "\n"
      "Only then produce your final summary response. Keep it concise \xE2\x80\x94 state what was done,\n"
      "not what you plan to do.\n"
      "\n"
      "## Response Format\n"
      "\n"
      "- **Before every tool call:** output one short sentence (in the user's language) explaining what you are "
      "about to do and why. This is mandatory \xE2\x80\x94 never call a tool without a preceding explanation.\n"
      "- During work: emit tool calls after the explanation, minimal prose.\n"
      "- On completion: one short paragraph summarising what changed and why.\n"
      "- On genuine blockers: ask a single, specific question.\n";
  return core;
}

void trim_end(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
    text.pop_back();
}

}  // namespace

// Built on the first call; the language makes the initialisation of a local static happen once
// even when several threads arrive together. The reference stays valid for the life of the
// process.
const std::string& core_system_prompt() {
  // Never freed: runtime threads may still read it while the process exits.
  static const std::string& core = *new std::string(make_core());
  return core;
}

// Works on a copy, so the shared core text never changes. A slot that is set counts even when its
// text is empty: empty guidelines still add their heading.
std::string SystemPromptSlots::build() const {
  std::string text = core_system_prompt();
  if (role) {
    // Trailing full stops are stripped because the sentence that follows brings its own: "You are
    // a tester." and "You are a tester" give the same opening.
    std::string r = *role;
    while (!r.empty() && r.back() == '.') r.pop_back();
    text.replace(0, kIdentity.size(),
                 r + ". You operate in an agentic loop: you\n"
                     "think, use tools, observe results, and keep working until the task is fully complete.");
  }
  if (response_style) {
    // Erases from the heading to the end of the text; the custom section is added back below as a
    // part of its own.
    auto at = text.find(kResponseFormatHeading);
    if (at != std::string::npos) text.erase(at);
  }
  // The core text ends in a newline, which together with the separator would leave two blank lines
  // before the next part. Only this text is trimmed; the slots go in as given.
  trim_end(text);
  std::vector<std::string> parts{text};
  // The order is fixed: response style, guidelines, then the extra text, which gets no heading.
  if (response_style) parts.push_back(std::string(kResponseFormatHeading) + "\n\n" + *response_style);
  if (guidelines) parts.push_back("## Guidelines\n\n" + *guidelines);
  if (extra) parts.push_back(*extra);
  std::string out;
  // The separator goes only between parts, so a prompt without slots is just the trimmed core
  // text.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n\n";
    out += parts[i];
  }
  return out;
}

// Looks only at the top level of the workspace and returns the hint of the first match. Project
// files of .NET have free names and need a directory scan; the other kinds are known by fixed
// names.
std::string project_hint(const std::string& workspace) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error code overloads keep a missing or unreadable directory from throwing; the scan then
  // ends and the markers are tried.
  for (fs::directory_iterator it(workspace, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto ends_with = [&](std::string_view suffix) {
      // The size check comes first because the subtraction would wrap around for a name shorter
      // than the suffix. For "App.sln" and ".sln" the comparison starts at 7 - 4 = 3.
      return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // Returning here puts .NET before all markers: a folder with both App.sln and package.json is
    // reported as .NET.
    if (ends_with(".csproj") || ends_with(".sln"))
      return "## Project Context\n\nThis is a **C# / .NET** project. Use `dotnet build`, `dotnet test`, and "
             "`dotnet run`. Follow C# coding conventions and async/await patterns.";
  }
  struct Marker {
    const char* file;
    const char* kind;
    const char* hint;
  };
  // The order is the priority, as the first file found wins: a folder with Cargo.toml and Makefile
  // is Rust, and CMakeLists.txt wins over a Makefile beside it.
  static const Marker markers[] = {
      {"Cargo.toml", "Rust",
       "Use `cargo build`, `cargo test`, `cargo clippy`, and `cargo fmt`. Prefer `anyhow` / `thiserror` for error "
       "handling. Follow the Microsoft Rust Guidelines (no panics in library code, async-first with Tokio)."},
      {"package.json", "Node.js / TypeScript",
       "Check `package.json` for the package manager (npm/yarn/pnpm/bun) and available scripts. Prefer TypeScript "
       "with strict mode. Use ESM imports unless the project is CommonJS."},
      {"pyproject.toml", "Python",
       "Use the package manager declared in `pyproject.toml` (uv, poetry, hatch, etc.). Prefer type hints and "
       "async/await for I/O."},
      {"setup.py", "Python", "Legacy Python project. Prefer type hints and async/await for I/O."},
      {"requirements.txt", "Python",
       "Python project with pip-style dependencies. Prefer type hints and async/await for I/O."},
      {"go.mod", "Go",
       "Use `go build ./...` and `go test ./...`. Follow standard Go project layout. Use `gofmt` for formatting."},
      {"pom.xml", "Java / Maven",
       "Use `mvn compile`, `mvn test`, `mvn package`. Follow standard Maven project structure."},
      {"build.gradle", "Java / Gradle",
       "Use `./gradlew build` and `./gradlew test`. Follow standard Gradle project structure."},
      {"build.gradle.kts", "Kotlin / Gradle",
       "Use `./gradlew build` and `./gradlew test`. Prefer Kotlin coroutines for async work."},
      {"CMakeLists.txt", "C / C++",
       "Use `cmake -B build && cmake --build build`. Check for `compile_commands.json` for IDE tooling."},
      {"Makefile", "C / C++ (or generic)",
       "Use `make` or `make <target>`. Check available targets with `make help` or by reading the Makefile."},
  };
  for (const auto& m : markers) {
    // With an error code, `exists` returns false on failure, so a file that cannot be checked
    // counts as absent.
    if (fs::exists(fs::path(workspace) / m.file, ec))
      return std::string("## Project Context\n\nThis is a **") + m.kind + "** project. " + m.hint;
  }
  // An empty string means that no known project file was found.
  return {};
}

}  // namespace uruz
