// The parser of HCL native syntax: the whole grammar of bodies (attributes, blocks
// with labels, one-line blocks) and expressions (literals, tuples, objects, quoted
// templates with interpolation and directives, heredocs, function calls with
// namespaces and expansion, variables, attribute access, index, splats, operators,
// conditionals and `for` expressions). Nesting is limited, so hostile input cannot
// exhaust the stack. A pure function; any thread.
#pragma once

#include <string>
#include <string_view>

#include "config/hcl_ast.hpp"

namespace uruz::hcl {

// Parses a whole document; throws SyntaxError (config/hcl_lexer.hpp) with a
// description and position. The text must be valid UTF-8.
Document parse(std::string text);

}  // namespace uruz::hcl
