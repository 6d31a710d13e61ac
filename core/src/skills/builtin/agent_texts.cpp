// The skills about the session's own tools, delegation and finding skills.
#include "skills/builtin/builtin_texts.hpp"

namespace uruz::builtin_text {

const std::string_view builtin_tools = R"SKILL(---
name: builtin-tools
description: Built-in file operation and shell tools
kind: instruction
tags:
  - tools
  - documentation
version: 1.0.0
tools:
  - name: read
    description: Read a file with line numbers
    backend: {type: builtin}
    parameters:
      type: object
      properties:
        file_path: {type: string, description: Path of the file}
        offset: {type: integer, description: First line to read}
        limit: {type: integer, description: Number of lines to read}
      required: [file_path]
  - name: write
    description: Write a file, creating or replacing it
    backend: {type: builtin}
    parameters:
      type: object
      properties:
        file_path: {type: string}
        content: {type: string}
      required: [file_path, content]
  - name: edit
    description: Replace a string in a file
    backend: {type: builtin}
    parameters:
      type: object
      properties:
        file_path: {type: string}
        old_string: {type: string}
        new_string: {type: string}
        replace_all: {type: boolean}
      required: [file_path, old_string, new_string]
  - name: patch
    description: Apply a unified diff to a file
    backend: {type: builtin}
    parameters:
      type: object
      properties:
        file_path: {type: string}
        diff: {type: string}
      required: [file_path, diff]
  - name: bash
    description: Run a shell command in the workspace
    backend: {type: builtin}
    parameters:
      type: object
      properties:
        command: {type: string}
        timeout: {type: integer, description: Time-out in milliseconds}
      required: [command]
  - name: grep
    description: Search file contents with a regular expression
    backend: {type: builtin}
    parameters:
      type: object
      properties:
        pattern: {type: string}
        path: {type: string}
        glob: {type: string}
      required: [pattern]
  - name: glob
    description: Find files by name pattern
    backend: {type: builtin}
    parameters:
      type: object
      properties:
        pattern: {type: string}
        path: {type: string}
      required: [pattern]
  - name: ls
    description: List a directory
    backend: {type: builtin}
    parameters:
      type: object
      properties:
        path: {type: string}
  - name: web_fetch
    description: Fetch a web page as text
    backend: {type: builtin}
    parameters:
      type: object
      properties:
        url: {type: string}
      required: [url]
  - name: web_search
    description: Search the web
    backend: {type: builtin}
    parameters:
      type: object
      properties:
        query: {type: string}
        limit: {type: integer}
      required: [query]
---
# Built-in Tools

Core file operation and shell tools for RIR Uruz.

## Tools

- **read**: read a file with line numbers, optionally a range of lines.
- **write**: write a file, creating or replacing it.
- **edit**: replace an exact string in a file.
- **patch**: apply a unified diff to a file.
- **bash**: run a shell command in the workspace.
- **grep**: search file contents with a regular expression.
- **glob**: find files by name pattern.
- **ls**: list a directory.
- **web_fetch**: fetch a web page as text.
- **web_search**: search the web.

## Usage

These tools are native implementations available in every agent session. Their arguments are JSON
objects matching each tool's parameter schema defined in the YAML frontmatter above.

## Examples

File operations:

```json
{"file_path": "src/main.py", "offset": 10, "limit": 40}
```

```json
{"file_path": "src/main.py", "old_string": "retries = 3", "new_string": "retries = 5"}
```

Search operations:

```json
{"pattern": "def load_config", "glob": "*.py"}
```

Execution:

```json
{"command": "make test", "timeout": 120000}
```

Web operations:

```json
{"url": "https://example.com/docs"}
```
)SKILL";

// The SKILL delimiter is needed here: the allowed-tools value ends in a parenthesis followed by a
// quote, which would close a raw string without a delimiter. The body has one JSON example for
// each of the three tools listed there. The entries of parallel_task's tasks array take the same
// agent, description and prompt keys as a single task call, while run_team takes a goal and one
// agent name per role. In the team example only the worker, general, can change files; plan and
// explore are read-only in the table. Renaming an agent means changing the table and the examples
// together.
const std::string_view delegate_task = R"SKILL(---
name: delegate-task
description: Delegate complex or multi-step tasks to specialized sub-agents using the task tool. Use when work can be parallelized, requires focused exploration, or benefits from isolated execution.
allowed-tools: "task(*), parallel_task(*), run_team(*)"
kind: instruction
tags:
  - delegation
  - subagents
version: 1.0.0
---
# Delegate Task

Guide for using the `task` tool to delegate work to specialized sub-agents.

## When to Delegate

- The work splits into independent parts that can run in parallel.
- A question needs focused exploration of a large codebase.
- A step benefits from isolated execution with its own context.

## Built-in Agents

| Agent | Access | Use for |
|-------|--------|---------|
| explore | read-only | finding and understanding code |
| plan | read-only | designing an approach |
| general | full, except `task` | multi-step work |

## Custom Agents

Further agents are loaded from the session's agent directories and can be named like the built-in
ones.

## Tool Usage

One task:

```json
{"agent": "explore", "description": "Find the config loader", "prompt": "Where is the configuration file parsed? Give paths and line numbers."}
```

Several tasks at once with `parallel_task`:

```json
{"tasks": [{"agent": "explore", "description": "API routes", "prompt": "List the HTTP routes."}, {"agent": "explore", "description": "DB schema", "prompt": "Describe the database tables."}]}
```

A team with `run_team`:

```json
{"goal": "Add input validation to the signup form", "lead_agent": "plan", "worker_agent": "general", "reviewer_agent": "explore"}
```

Prefer `run_team` when a goal needs planning, several pieces of work and a review of the result.

## Best Practices

- Give each sub-agent a complete, self-contained prompt: sub-agents do not share context with the
  parent session.
- Say what the answer should contain.
- Use read-only agents for exploration.
- Check and combine the results before answering the user.
)SKILL";

// The description carries the user phrasings that should trigger the skill, because the body says
// only names and descriptions go into the system prompt and the rest is loaded on demand. It is an
// unquoted YAML value, so a colon followed by a space inside it would break the front matter, and
// builtin_skills aborts on a text that does not parse. The source forms differ in the file taken:
// example-org/pdf-tools gives the root SKILL.md, example-org/skill-collection@changelog-writer
// gives skills/changelog-writer/SKILL.md. The braces in {name} are literal text. The JSON blocks
// are indented three spaces to stay inside their numbered steps.
const std::string_view find_skills = R"SKILL(---
name: find-skills
description: Helps users discover and install agent skills when they ask questions like "how do I do X", "find a skill for X", "is there a skill that can...", or express interest in extending capabilities. This skill should be used when the user is looking for functionality that might exist as an installable skill.
allowed-tools: "search_skills(*), install_skill(*), load_skill(*)"
kind: instruction
tags:
  - skills
  - discovery
  - installation
version: 1.0.0
---
# Find Skills

This skill helps you discover and install skills from the open agent skills ecosystem, using the
built-in `search_skills` and `install_skill` tools.

## When to Use This Skill

- The user asks "how do I do X" where X may be covered by a skill.
- The user asks to find a skill for a task.
- The user wants to extend what the agent can do.

## Built-in Tools

- **search_skills**: search the skill ecosystem by keywords.
- **install_skill**: install a skill from a repository.
- **load_skill**: load the full instructions of an installed skill.

Browse the public skills directory at https://skills.example.org.

## Skill Catalog Mode

Only the names and descriptions of installed skills go into the system prompt. Use `load_skill` to
load a skill's full instructions on demand.

## How to Help Users Find Skills

1. Understand what the user needs.
2. Search for it:

   ```json
   {"query": "pdf tables"}
   ```

3. Present the best matches with their descriptions.
4. Install the chosen skill:

   ```json
   {"source": "example-org/pdf-tools", "global": true}
   ```

   The source `owner/repo` names a single-skill repository, whose root `SKILL.md` is taken;
   `owner/repo@name` names one skill of a multi-skill repository, whose file
   `skills/{name}/SKILL.md` is taken:

   ```json
   {"source": "example-org/skill-collection@changelog-writer", "global": true}
   ```

## Common Skill Categories

| Category | Examples |
|----------|----------|
| Documents | PDF, spreadsheets, slides |
| Development | testing, refactoring, changelogs |
| Data | CSV analysis, charts |
| Operations | deployment, monitoring |

## Tips for Effective Searches

- Use short keywords for the task, not whole sentences.
- Try synonyms when the first search finds nothing.

## When No Skills Are Found

Say so plainly, offer to do the task directly, and suggest writing a skill of your own for it.
)SKILL";

}  // namespace uruz::builtin_text
