#include "default_parser/html_text.hpp"

#include <chrono>
#include <gtest/gtest.h>

#include "default_parser/markup_docs.hpp"
#include "document_parser/document_parser.hpp"

namespace uruz {
namespace {

TEST(HtmlTextTest, Smoke) {
  for (const char* tag : {"div", "span", "ul", "blockquote", "table", "b"}) {
    std::string html;
    for (int i = 0; i < 100000; ++i) html += std::string("<") + tag + ">";
    html += "deep";
    auto t0 = std::chrono::steady_clock::now();
    auto text = html_to_text(html, 80);
    auto t1 = std::chrono::steady_clock::now();
    fprintf(stderr, "%s %ld ms %zu\n", tag, (long)std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count(), text.size());
  }
}

}  // namespace
}  // namespace uruz
