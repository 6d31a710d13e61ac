/*
 * Copies a JSON value into the other of the two types through one recursive template, writes both
 * types with the same dump settings, and reduces a float to its shortest digits before storing it
 * as a double.
 */
#include "json.hpp"

#include <charconv>
#include <cmath>

namespace uruz {

namespace {
template <class To, class From>
To convert(const From& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      // Assigning by key leaves the order to the target type: `Json` sorts the member in,
      // `OrderedJson` appends it. The recursion goes as deep as the value is nested.
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = convert<To>(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& item : value) out.push_back(convert<To>(item));
      return out;
    }
    case nlohmann::json::value_t::string: return value.template get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean: return value.template get<bool>();
    case nlohmann::json::value_t::number_integer: return value.template get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: return value.template get<uint64_t>();
    case nlohmann::json::value_t::number_float: return value.template get<double>();
    // Null lands here, and so do binary and discarded values, which come out as null too.
    default: return nullptr;
  }
}
}  // namespace

Json to_sorted(const OrderedJson& value) { return convert<Json>(value); }
OrderedJson to_ordered(const Json& value) { return convert<OrderedJson>(value); }

std::string to_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string to_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string to_pretty_text(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string to_pretty_text(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Json f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  if (ec != std::errc()) return static_cast<double>(value);
  // Reading the digits back as a double keeps them short: 0.1f gives "0.1" and then the double
  // 0.1, where a plain cast would give 0.10000000149011612.
  double shortest = 0;
  std::from_chars(buf, end, shortest);
  return shortest;
}

}  // namespace uruz
