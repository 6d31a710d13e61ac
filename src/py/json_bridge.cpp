#include "py/json_bridge.hpp"

#include <cmath>

#include <fmt/format.h>

#include "error.hpp"
#include "json/json_text_reader.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"

namespace uruz::py {

namespace {

// The module's functions are Python code, which an exit may interrupt (py/gil.hpp).
Ref call_json(const char* function, PyObject* argument) {
  Ref module = Ref::steal(PyImport_ImportModule("json"));
  Ref callable = Ref::steal(PyObject_GetAttrString(module.get(), function));
  return Ref::steal(call_python([&] { return PyObject_CallOneArg(callable.get(), argument); }));
}

// Levels of the interpreter's recursion depth, held while this lives; `entered`
// is false when the depth ran out (nothing is held then).
class RecursionLevels {
 public:
  explicit RecursionLevels(int count) {
    while (held_ < count) {
      if (Py_EnterRecursiveCall(" while converting a value") != 0) {
        PyErr_Clear();
        release();
        return;
      }
      ++held_;
    }
    entered_ = true;
  }
  ~RecursionLevels() { release(); }
  RecursionLevels(const RecursionLevels&) = delete;
  RecursionLevels& operator=(const RecursionLevels&) = delete;
  bool entered() const { return entered_; }

 private:
  void release() {
    for (; held_ > 0; --held_) Py_LeaveRecursiveCall();
  }
  int held_ = 0;
  bool entered_ = false;
};

// What json.dumps spends before it reaches the value (the call into Python and its
// own frames), with room to spare: a value converted within the depth left after
// this margin would also have been written by dumps, which spends one level per
// list or dict as the conversion does.
constexpr int kDumpsMargin = 16;

bool utf8_of(PyObject* text, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) {
    PyErr_Clear();  // a lone surrogate: the reader refuses the escape dumps writes for it
    return false;
  }
  out.assign(data, static_cast<size_t>(size));
  return true;
}

// `depth` counts the containers around `value`, as the reader counts them.
bool fill_node(JsonNode& node, PyObject* value, int depth) {
  if (value == Py_None) return true;
  if (value == Py_True || value == Py_False) {
    node.type = JsonNode::Type::Bool;
    node.boolean = value == Py_True;
    return true;
  }
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
      if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      if (number < 0) {
        node.type = JsonNode::Type::Signed;
        node.signed_value = number;
      } else {
        node.type = JsonNode::Type::Unsigned;
        node.unsigned_value = static_cast<uint64_t>(number);
      }
      return true;
    }
    if (overflow < 0) return false;  // below i64: the reader makes a float of it
    unsigned long long wide = PyLong_AsUnsignedLongLong(value);
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();  // beyond u64: the reader makes a float of it
      return false;
    }
    node.type = JsonNode::Type::Unsigned;
    node.unsigned_value = wide;
    return true;
  }
  if (PyFloat_CheckExact(value)) {
    // dumps writes the shortest text that reads back as the same double.
    double number = PyFloat_AS_DOUBLE(value);
    if (!std::isfinite(number)) return false;
    node.type = JsonNode::Type::Float;
    node.float_value = number;
    return true;
  }
  if (PyUnicode_CheckExact(value)) {
    node.type = JsonNode::Type::String;
    return utf8_of(value, node.string);
  }
  const bool list = PyList_CheckExact(value), tuple = PyTuple_CheckExact(value), dict = PyDict_CheckExact(value);
  if (!list && !tuple && !dict) return false;
  if (depth >= JsonTextReader::kMaxDepth) return false;
  RecursionLevels level(1);
  if (!level.entered()) return false;
  if (dict) {
    node.type = JsonNode::Type::Object;
    node.members.reserve(static_cast<size_t>(PyDict_GET_SIZE(value)));
    Py_ssize_t at = 0;
    PyObject *key = nullptr, *item = nullptr;
    while (PyDict_Next(value, &at, &key, &item)) {
      if (!PyUnicode_CheckExact(key)) return false;
      JsonNode::Member& member = node.members.emplace_back();
      if (!utf8_of(key, member.key) || !fill_node(member.value, item, depth + 1)) return false;
    }
    return true;
  }
  node.type = JsonNode::Type::Array;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
  PyObject** items = PySequence_Fast_ITEMS(value);
  node.items.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!fill_node(node.items[static_cast<size_t>(i)], items[i], depth + 1)) return false;
  return true;
}

}  // namespace

std::optional<JsonNode> plain_json_node(PyObject* value) {
  RecursionLevels margin(kDumpsMargin);
  if (!margin.entered()) return std::nullopt;
  std::optional<JsonNode> node(std::in_place);
  if (!fill_node(*node, value, 0)) return std::nullopt;
  return node;
}

namespace {

// Whether the digits of an integer (no sign, no leading zero) stay within `limit`,
// the digits of the largest magnitude allowed.
bool within(std::string_view digits, std::string_view limit) {
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

}  // namespace

void refuse_wide_integers(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      // A string: skipped to its closing quote, escapes included.
      for (++at; at < text.size() && text[at] != '"'; ++at)
        if (text[at] == '\\') ++at;
      ++at;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++at;
      continue;
    }
    const size_t start = at;
    bool integer = true;
    for (++at; at < text.size(); ++at) {
      const char d = text[at];
      if (d == '.' || d == 'e' || d == 'E' || d == '+') integer = false;
      else if ((d < '0' || d > '9') && d != '-') break;
    }
    std::string_view number = text.substr(start, at - start);
    const bool negative = number.starts_with('-');
    std::string_view digits = negative ? number.substr(1) : number;
    if (!integer || digits.empty()) continue;
    if (within(digits, negative ? "9223372036854775808" : "18446744073709551615")) continue;
    constexpr size_t kShown = 40;
    std::string shown(number.substr(0, kShown));
    if (number.size() > kShown) shown += fmt::format("... ({} digits)", digits.size());
    raise(PyExc_OverflowError, fmt::format("int out of the 64-bit range of JSON numbers: {}", shown));
  }
}

std::string py_to_json_text(PyObject* value) {
  Ref text = call_json("dumps", value);
  if (!PyUnicode_Check(text.get())) raise(PyExc_TypeError, "json.dumps did not return a str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!data) throw Raised{};
  std::string out(data, static_cast<size_t>(size));
  refuse_wide_integers(out);
  return out;
}

Json py_dict_to_json(PyObject* value) {
  std::string text = py_to_json_text(value);
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw JsonReadError(e.what());
  }
}

namespace {

// The Python value `json.loads` makes of the writer's text of `value`, built
// straight from the value: a non-finite number is None (the writer writes null for
// it), text that is not UTF-8 has its bad bytes replaced (as the writer does).
// RecursionError past the interpreter's depth.
template <typename J>
Ref py_of_json(const J& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded: return Ref::borrow(Py_None);
    case nlohmann::detail::value_t::boolean: return to_py(value.template get<bool>());
    case nlohmann::detail::value_t::number_integer:
      return Ref::steal(PyLong_FromLongLong(value.template get<int64_t>()));
    case nlohmann::detail::value_t::number_unsigned: return to_py(value.template get<uint64_t>());
    case nlohmann::detail::value_t::number_float: {
      const double number = value.template get<double>();
      return std::isfinite(number) ? to_py(number) : Ref::borrow(Py_None);
    }
    case nlohmann::detail::value_t::string: return to_py(value.template get_ref<const std::string&>());
    case nlohmann::detail::value_t::binary: return call_json("loads", to_py(to_text(value)).get());
    case nlohmann::detail::value_t::array:
    case nlohmann::detail::value_t::object: break;
  }
  if (Py_EnterRecursiveCall(" while converting a value") != 0) throw Raised{};
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  if (value.is_array()) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
    Py_ssize_t at = 0;
    for (const auto& item : value) PyList_SET_ITEM(list.get(), at++, py_of_json(item).release());
    return list;
  }
  Ref dict = Ref::steal(PyDict_New());
  for (auto member = value.begin(); member != value.end(); ++member) {
    Ref key = to_py(member.key());
    Ref item = py_of_json(member.value());
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) != 0) throw Raised{};
  }
  return dict;
}

}  // namespace

Ref json_to_py(const Json& value) { return py_of_json(value); }

Ref json_to_py(const OrderedJson& value) { return py_of_json(value); }

}  // namespace uruz::py
