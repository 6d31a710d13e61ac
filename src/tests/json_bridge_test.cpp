#include "py/json_bridge.hpp"

#include <gtest/gtest.h>

#include "error.hpp"
#include "python_env.hpp"

namespace uruz::py {
namespace {

using test::eval_python;
using test::run_python;
using test::take_error;

TEST(JsonBridge, PythonValuesArriveAsEngineJson) {
  Ref scope = run_python("v = {'role': 'user', 'n': [1, 2.5, None, True], 'nested': {'\u00e9': 'x'}}\n");
  ASSERT_TRUE(scope);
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
  Ref scope = run_python("v = [float('nan')]\n");
  ASSERT_TRUE(scope);
  EXPECT_THROW(py_dict_to_json(PyDict_GetItemString(scope.get(), "v")), JsonReadError);
  EXPECT_EQ(take_error(), "");
}

TEST(JsonBridge, EngineJsonArrivesAsPythonValues) {
  Ref scope = run_python("");
  ASSERT_TRUE(scope);
  OrderedJson record;
  record["z"] = 1;
  record["a"] = {"x", nullptr};
  Ref value = json_to_py(record);
  PyDict_SetItemString(scope.get(), "v", value.get());
  EXPECT_EQ(eval_python("v == {'z': 1, 'a': ['x', None]} and list(v) == ['z', 'a']", scope.get()).get(), Py_True);
  Ref sorted = json_to_py(Json{{"text", "bad \xff"}});
  PyDict_SetItemString(scope.get(), "s", sorted.get());
  EXPECT_EQ(eval_python("s['text'].startswith('bad ')", scope.get()).get(), Py_True);
}

}  // namespace
}  // namespace uruz::py
