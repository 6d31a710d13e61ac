#include "py/json_bridge.hpp"

#include "error.hpp"
#include "py/convert.hpp"

namespace uruz::py {

namespace {

Ref call_json(const char* function, PyObject* argument) {
  Ref module = Ref::steal(PyImport_ImportModule("json"));
  Ref callable = Ref::steal(PyObject_GetAttrString(module.get(), function));
  return Ref::steal(PyObject_CallOneArg(callable.get(), argument));
}

Ref loads(const std::string& text) {
  Ref text_object = to_py(text);
  return call_json("loads", text_object.get());
}

}  // namespace

std::string py_to_json_text(PyObject* value) {
  Ref text = call_json("dumps", value);
  if (!PyUnicode_Check(text.get())) raise(PyExc_TypeError, "json.dumps did not return a str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!data) throw Raised{};
  return std::string(data, static_cast<size_t>(size));
}

Json py_dict_to_json(PyObject* value) {
  std::string text = py_to_json_text(value);
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw JsonReadError(e.what());
  }
}

Ref json_to_py(const Json& value) { return loads(to_text(value)); }

Ref json_to_py(const OrderedJson& value) { return loads(to_text(value)); }

}  // namespace uruz::py
