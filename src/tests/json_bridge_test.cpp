/*
 * Exercises both directions of the bridge between Python objects and the engine's JSON types in
 * the embedded interpreter. From Python, a value goes either through its json.dumps text or
 * straight to nodes with plain_json_node, which may decline; the tests hold the direct route to
 * what the text route yields. Towards Python, json_to_py is measured against json.loads. Failures
 * surface as C++ exceptions, and where a Raised leaves a Python error pending, the test collects
 * it with take_error, which also clears it for the next test.
 */
#include "py/json_bridge.hpp"

#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "py/convert.hpp"
#include "python_env.hpp"

namespace uruz::py {
namespace {

using test::eval_python;
using test::run_python;
using test::take_error;

TEST(JsonBridge, PythonValuesArriveAsEngineJson) {
  Ref scope = run_python("v = {'role': 'user', 'n': [1, 2.5, None, True], 'nested': {'\u00e9': 'x'}}\n");
  ASSERT_TRUE(scope);
  // The dict lends this reference without passing ownership, so scope has to outlive every use of
  // the value.
  Json value = py_dict_to_json(PyDict_GetItemString(scope.get(), "v"));
  EXPECT_EQ(value, Json::parse(R"({"role":"user","n":[1,2.5,null,true],"nested":{"\u00e9":"x"}})"));
}

TEST(JsonBridge, ErrorsOfDumpsPropagateUnchanged) {
  Ref scope = run_python("v = {'tags': {1, 2}}\n");
  ASSERT_TRUE(scope);
  EXPECT_THROW(py_dict_to_json(PyDict_GetItemString(scope.get(), "v")), Raised);
  EXPECT_EQ(take_error(), "TypeError: Object of type set is not JSON serializable");
}

TEST(JsonBridge, TextTheEngineCannotReadIsAReadError) {
  // json.dumps writes NaN by default, which is not valid JSON. The Python side therefore succeeds
  // and the engine's reader refuses, which is why no Python error is pending below.
  Ref scope = run_python("v = [float('nan')]\n");
  ASSERT_TRUE(scope);
  EXPECT_THROW(py_dict_to_json(PyDict_GetItemString(scope.get(), "v")), JsonReadError);
  EXPECT_EQ(take_error(), "");
}

// Node for node: kinds, values, member order and keys.
bool same_node(const JsonNode& a, const JsonNode& b) {
  // Equal sizes are settled here, so the loops below can index both nodes with one bound.
  if (a.type != b.type || a.boolean != b.boolean || a.unsigned_value != b.unsigned_value ||
      a.signed_value != b.signed_value || a.string != b.string || a.items.size() != b.items.size() ||
      a.members.size() != b.members.size())
    return false;
  // Compared by bits: -0.0 and 0.0 must differ.
  if (std::signbit(a.float_value) != std::signbit(b.float_value) || !(a.float_value == b.float_value)) return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!same_node(a.items[i], b.items[i])) return false;
  // Members are paired by position, so the same keys in another order count as different.
  for (size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].key != b.members[i].key || !same_node(a.members[i].value, b.members[i].value)) return false;
  return true;
}

TEST(JsonBridge, PlainValuesBecomeTheNodesOfTheirDumpsText) {
  for (std::string_view expression : {
           "[]",
           "{}",
           "None",
           "True",
           "False",
           "0",
           "-1",
           "7",
           "2**63 - 1",
           "-2**63",
           "2**64 - 1",
           "0.1",
           "-0.0",
           "2.0",
           "1e300",
           "5e-324",
           "''",
           "'plain'",
           "'quote \" backslash \\\\ nul \\x00 bell \\x07 del \\x7f'",
           "'\u00e9\u2028\U0001F600\U0010ffff'",
           "(1, (2, [3]))",
           "{'z': 1, 'a': [None, {'\u00e9': ()}]}",
           "[{'role': 'user', 'content': [{'type': 'text', 'text': 'hi'}]}] * 3",
           "[[[[[[[[]]]]]]]]",
       }) {
    Ref scope = run_python("v = " + std::string(expression) + "\n");
    ASSERT_TRUE(scope) << expression;
    PyObject* value = PyDict_GetItemString(scope.get(), "v");
    std::optional<JsonNode> direct = plain_json_node(value);
    ASSERT_TRUE(direct) << expression;
    EXPECT_TRUE(same_node(*direct, parse_json(py_to_json_text(value)))) << expression;
    // same_node does not look at begin and end, so their being unset on the directly built root is
    // checked separately.
    EXPECT_FALSE(direct->begin || direct->end) << expression;
  }
}

TEST(JsonBridge, OtherValuesAreLeftToTheirDumpsText) {
  // Some of these json.dumps would accept: it writes the key 1 as "1" and NaN as a bare word.
  // Others it rejects, such as bytes or a list holding itself. In either case the direct route
  // must return empty with no Python error set, so that the caller can still turn to the text.
  // 2**64 and -2**63 - 1 lie one step outside the integers accepted above.
  for (std::string_view code : {
           "v = [float('nan')]",
           "v = [float('-inf')]",
           "v = 2**64",
           "v = -2**63 - 1",
           "v = ['a\\ud800']",
           "v = {'\\udc00': 1}",
           "v = {1: 'int key'}",
           "v = {None: 0}",
           "v = [b'raw']",
           "v = [object()]",
           "class S(str): pass\nv = [S('x')]",
           "class I(int): pass\nv = [I(1)]",
           "class D(dict): pass\nv = [D()]",
           "class L(list): pass\nv = L()",
           "v = [True, {1}]",
           "v = []\nfor _ in range(128): v = [v]",  // past the reader's depth
           "v = []\nv.append(v)",
       }) {
    Ref scope = run_python(std::string(code) + "\n");
    ASSERT_TRUE(scope) << code;
    EXPECT_FALSE(plain_json_node(PyDict_GetItemString(scope.get(), "v"))) << code;
    EXPECT_EQ(take_error(), "") << code;
  }
  // The innermost list counts too: 127 wraps give 128 nested lists, while the 128 wraps in the
  // table give 129 and are declined.
  Ref scope = run_python("v = []\nfor _ in range(127): v = [v]\n");  // the deepest the reader takes
  ASSERT_TRUE(scope);
  EXPECT_TRUE(plain_json_node(PyDict_GetItemString(scope.get(), "v")));
}

TEST(JsonBridge, PlainValuesConvertOnlyWhereDumpsWouldWriteThem) {
  Ref scope = run_python("v = [[[[[[[[[[{'a': [[[[[]]]]]}]]]]]]]]]]\n");
  ASSERT_TRUE(scope);
  PyObject* value = PyDict_GetItemString(scope.get(), "v");
  // Ever closer to the interpreter's depth limit: where the value still converts,
  // json.dumps must still write it.
  int held = 0;
  bool refused = false;
  // Each successful call uses up one level of the interpreter's recursion allowance and must be
  // matched by a leave. The call that fails takes no level but sets a RecursionError, which ends
  // the loop.
  while (Py_EnterRecursiveCall(" in the test") == 0) {
    ++held;
    if (!plain_json_node(value)) {
      refused = true;
      EXPECT_EQ(take_error(), "");
      // A declined value makes no promise about json.dumps, so there is nothing to compare at this
      // depth.
      continue;
    }
    try {
      py_to_json_text(value);
    } catch (const Raised&) {
      // take_error also clears the exception, so the next round starts without one pending.
      ADD_FAILURE() << "converted where dumps fails, " << held << " levels held: " << take_error();
    }
  }
  // Drops the RecursionError that ended the loop.
  PyErr_Clear();
  for (; held > 0; --held) Py_LeaveRecursiveCall();
  // Without this the test could pass without having reached a depth where the conversion gives
  // way.
  EXPECT_TRUE(refused);
}

// Built straight from the values, yet what json.loads makes of the writer's text:
// the same types, values and key order.
TEST(JsonBridge, EngineJsonArrivesAsPythonValuesAsJsonLoadsReadsTheirText) {
  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = {"x", nullptr, OrderedJson::object(), OrderedJson::array()};
  const std::vector<std::pair<std::string, OrderedJson>> cases = {
      {"member order kept", ordered},
      {"integers at the ends of 64 bits",
       {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 0, -1}},
      {"floats", {1.0, -0.0, 1e300, 0.1, 2.5e-308}},
      {"non-finite floats are null",
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}},
      {"text", {"", "caf\u00e9 \U0001F600", "tab\t\"quote\"\n", true, false}},
      {"bytes that are not UTF-8", {"bad \xff end"}},
  };
  Ref scope = run_python("import json\n");
  ASSERT_TRUE(scope);
  for (const auto& [name, value] : cases) {
    Ref direct = json_to_py(value);
    PyDict_SetItemString(scope.get(), "direct", direct.get());
    PyDict_SetItemString(scope.get(), "text", to_py(to_text(value)).get());
    // Comparing with == would be too lax: in Python 1 == 1.0 == True, -0.0 == 0.0, and dicts
    // ignore key order. Their repr differs in each of these cases.
    Ref same = eval_python("repr(direct) == repr(json.loads(text))", scope.get());
    EXPECT_EQ(same.get(), Py_True) << name << ": " << to_text(value);
  }
  // Sorted members, as the writer writes them.
  Ref sorted = json_to_py(Json{{"b", 1}, {"a", 2}});
  // A Python dict lists its keys in insertion order, so this shows the order in which json_to_py
  // added them: a before b, although b was given first.
  PyDict_SetItemString(scope.get(), "s", sorted.get());
  EXPECT_EQ(eval_python("list(s) == ['a', 'b']", scope.get()).get(), Py_True);
}

TEST(JsonBridge, NestingPastTheInterpreterDepthIsARecursionError) {
  OrderedJson deep = OrderedJson::array();
  for (int i = 0; i < 100000; ++i) deep = OrderedJson::array({std::move(deep)});
  EXPECT_THROW(json_to_py(deep), Raised);
  // Only the exception type is checked, since the rest of the message is the interpreter's own
  // wording.
  EXPECT_TRUE(take_error().starts_with("RecursionError: "));
}

}  // namespace
}  // namespace uruz::py
