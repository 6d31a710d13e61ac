// Turning a parsed HCL document into a JSON value by the configuration's fixed
// rules: attribute and block names become camelCase (kept as written inside `env`
// and `headers` blocks), repeated `providers`, `models` and `mcp_servers` blocks
// collect into lists, literals and quoted strings are evaluated, templates and
// heredocs stay text, the function `env` reads the process environment and any
// other expression becomes the text it was written as. Pure functions of the tree
// and the environment; any thread.
#pragma once

#include <string>
#include <string_view>

#include "config/hcl_ast.hpp"
#include "json/json.hpp"

namespace uruz::hcl {

// `max_tool_rounds` -> `maxToolRounds`: an underscore is dropped and upper-cases the
// character after it.
std::string snake_to_camel(std::string_view name);

// One body (the document's or a block's) as a JSON object; with `verbatim` the names
// of its own attributes and blocks are kept as written.
Json hcl_body_to_json_inner(const Body& body, std::string_view source, bool verbatim);

// One expression as a JSON value.
Json hcl_expr_to_json(const Expr& expr, std::string_view source);

// A function call: `env("NAME")` gives the variable's text or null; any other
// function gives its name followed by "()". Logs a warning for malformed calls.
Json eval_func_call(const Expr& call, std::string_view source);

// How an expression that is not evaluated reads: the text it was written as.
std::string render_expr(const Expr& expr, std::string_view source);

// Parses and converts a whole document; throws SyntaxError on invalid HCL.
Json hcl_to_json(std::string text);

}  // namespace uruz::hcl
