// The JSON bridges: dicts and lists cross from Python to the engine as one JSON
// text, through the interpreter's `json` module (imported at every conversion) and
// the engine's reader, or straight from plain built-in values; engine JSON becomes
// Python values directly. Use with the lock held.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/json_node.hpp"
#include "py/ref.hpp"

namespace uruz::py {

// Python value to engine JSON: `json.dumps`, then the engine's reader. A Python
// exception from the import or from dumps (TypeError for a value that is not
// JSON-serialisable) propagates as Raised; a parse failure throws JsonReadError
// for the caller to report with its own text.
Json py_dict_to_json(PyObject* value);

// `json.dumps` of a Python value, as text for the engine's record readers (which
// report positions); exceptions from the import or from dumps propagate as Raised,
// and so does the OverflowError of refuse_wide_integers.
std::string py_to_json_text(PyObject* value);

// Raises OverflowError (and throws Raised) when the JSON text `text` holds an
// integer beyond 64 bits (below -2**63 or above 2**64 - 1): the engine's JSON would
// hold a different number, the nearest double, in its place.
void refuse_wide_integers(std::string_view text);

// A value built only of the exact built-in types json.dumps writes as they are
// (dict with str keys, list, tuple, str, int, float, bool, None) as the node the
// reader makes of its `json.dumps` text, without positions; std::nullopt for any
// other value and wherever the text would be refused or would read as something
// else (a non-finite float, an int beyond 64 bits, a str with a lone surrogate,
// nesting past the reader's or the interpreter's depth). No Python code runs.
std::optional<JsonNode> plain_json_node(PyObject* value);

// Engine JSON to the Python value `json.loads` would make of the engine writer's
// text, built without the text.
Ref json_to_py(const Json& value);
Ref json_to_py(const OrderedJson& value);

}  // namespace uruz::py
