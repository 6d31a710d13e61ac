// Fills a text template: every "{key}" whose key has a value is replaced by it, all
// keys in one pass, so text that a value brings in is not expanded again.
// Placeholders without a pair stay as written. A pure function; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace uruz {

std::string render(std::string_view templ, const std::vector<std::pair<std::string, std::string>>& vars);

}  // namespace uruz
