/*
 * Names context types, builds queries and renders context items as tagged text, a result being its
 * items' texts joined in order.
 */
#include "context/provider.hpp"

namespace uruz {

const char* context_type_name(ContextType type) {
  switch (type) {
    case ContextType::Memory: return "Memory";
    case ContextType::Resource: return "Resource";
    case ContextType::Skill: return "Skill";
  }
  // Reached only for a value outside the enumeration, such as one made by a cast.
  return "Resource";
}

ContextQuery ContextQuery::create(std::string query) {
  ContextQuery q;
  q.query = std::move(query);
  return q;
}

ContextQuery& ContextQuery::with_session_id(std::string id) {
  session_id = std::move(id);
  return *this;
}

std::string ContextItem::to_xml() const {
  std::string out = "<context";
  if (source) out += " source=\"" + *source + "\"";
  out += std::string(" type=\"") + context_type_name(type) + "\">\n" + content + "\n</context>";
  return out;
}

std::string ContextResult::to_xml() const {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // Puts a blank line between items only.
    if (i) out += "\n\n";
    out += items[i].to_xml();
  }
  return out;
}

}  // namespace uruz
