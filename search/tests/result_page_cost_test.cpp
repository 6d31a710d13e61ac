// What reading a result page costs: time in proportion to the page however its
// items nest or how many attributes they carry, memory that does not grow with
// the number of items around one text, and a parse that stops when its engine's
// time runs out.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "search/engines/html_parsers.hpp"
#include "search/fetcher_http/http_fetcher.hpp"
#include "search/fetcher_http/page_fetcher.hpp"
#include "search/hit_text.hpp"
#include "search/html_engine/html_engine.hpp"
#include "search/search.hpp"
#include "support/cpu_time.hpp"

namespace uruz::search {
namespace {

using uruz::testing::fastest;

// Sanitizers keep shadow memory beside every byte written and hold freed memory
// back: the figures are the parse's own only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif

constexpr long kMiB = 1L << 20;

// The markup of one engine's items: what opens and closes an item that holds the
// next one, the title anchor of the innermost, and how many levels an item
// nests (pages are read at most 512 levels deep).
struct Markup {
  std::string engine, open, close, anchor;
  size_t levels = 1;
};

const std::vector<Markup>& markups() {
  static const std::vector<Markup> all{
      {"ddg", R"(<div class="result">)", "</div>",
       R"(<h2 class="result__title"><a href="https://x.example/">TITLE</a></h2>)"},
      {"brave", R"(<div class="snippet" data-type="web">)", "</div>",
       R"(<a href="https://x.example/"><span class="search-snippet-title">TITLE</span></a>)"},
      {"sogou", R"(<div class="vrwrap">)", "</div>", R"(<h3><a href="https://x.example/">TITLE</a></h3>)"},
      // An item holds the next in a list of its own.
      {"360", R"(<li class="res-list"><ul>)", "</ul></li>", R"(<h3><a href="https://x.example/">TITLE</a></h3>)", 2},
  };
  return all;
}

std::vector<SearchResult> parse(const std::string& engine, std::string_view page,
                                const runtime::CancellationToken& stop = {}) {
  if (engine == "ddg") return DuckDuckGoParser().parse(page, stop);
  if (engine == "brave") return BraveParser().parse(page, stop);
  if (engine == "sogou") return SogouParser().parse(page, stop);
  return So360Parser().parse(page, stop);
}

// `items` items of `m`, each inside the one before, around `inside` and the title
// anchor with `title`: every item finds the same anchor, last in the page.
std::string nested(const Markup& m, size_t items, const std::string& inside, const std::string& title) {
  std::string page = "<!DOCTYPE html><html><body>";
  for (size_t i = 0; i < items; ++i) page += m.open;
  page += inside;
  std::string anchor = m.anchor;
  anchor.replace(anchor.find("TITLE"), 5, title);
  page += anchor;
  for (size_t i = 0; i < items; ++i) page += m.close;
  return page + "</body></html>";
}

std::string repeated(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

// How far this process's resident memory rose above where it stood while `run`
// ran, in bytes.
template <class Run>
long peak_growth(Run&& run) {
  // The peak is set back to what is resident now.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = status_kib("VmRSS:");
  run();
  return (status_kib("VmHWM:") - before) * 1024;
}

TEST(ResultPageCost, NestedItemsCostTimeInProportionToThePage) {
  // Items inside items over many elements: eight times the items and the elements
  // take about eight times as long, not sixty-four. (On a loaded machine the larger
  // page's misses of the caches alone have been seen to double its time.)
  for (const Markup& m : markups()) {
    const size_t items = 50 / m.levels;
    const std::string small = nested(m, items, repeated("<i></i>", 12'500), "T");
    const std::string large = nested(m, 8 * items, repeated("<i></i>", 100'000), "T");
    size_t small_hits = 0, large_hits = 0;
    const auto [once, eight] = fastest([&] { small_hits = parse(m.engine, small).size(); },
                                       [&] { large_hits = parse(m.engine, large).size(); });
    EXPECT_EQ(small_hits, items) << m.engine;
    EXPECT_EQ(large_hits, 8 * items) << m.engine;
    EXPECT_LT(eight / once, 24.0) << m.engine << ": " << once << " s, " << eight << " s";
  }
}

TEST(ResultPageCost, AnItemOfManyAttributesCostsTimeInProportionToThem) {
  auto page = [](size_t attributes) {
    std::string item = R"(<div class="result")";
    for (size_t i = 0; i < attributes; ++i) item += " a" + std::to_string(i) + "=\"v\"";
    return item + R"(><h2 class="result__title"><a href="https://x.example/">T</a></h2></div>)";
  };
  const std::string small = page(100'000), large = page(400'000);
  const auto [once, four] =
      fastest([&] { EXPECT_EQ(parse("ddg", small).size(), 1u); }, [&] { EXPECT_EQ(parse("ddg", large).size(), 1u); });
  EXPECT_LT(four / once, 8.0) << once << " s, " << four << " s";
}

TEST(ResultPageCost, ItemsAroundOneLongTitleCopyNoTextEach) {
  // 256 items around one title of 2 MiB: each hit holds the first 2 KiB of it, and
  // reading them copies the title no more than once.
  const std::string title(2 * kMiB, 't');
  for (const Markup& m : markups()) {
    const size_t items = 256 / m.levels;
    const std::string page = nested(m, items, "", title);
    std::vector<SearchResult> hits;
    const long growth = peak_growth([&] { hits = parse(m.engine, page); });
    ASSERT_EQ(hits.size(), items) << m.engine;
    std::string shown(kMaxTitleBytes, 't');
    shown += "…";
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [&](const SearchResult& hit) { return hit.title == shown; }))
        << m.engine << ": a title of " << hits[0].title.size() << " bytes";
    if (kMeasured) {
      EXPECT_LT(growth, 16 * static_cast<long>(title.size())) << m.engine;
    }
    hits.clear();
  }
}

// Hands out one page at once, whatever the address.
class PageAt final : public PageFetcher {
 public:
  explicit PageAt(std::string page) : page_(std::move(page)) {}
  boost::asio::awaitable<std::string> fetch(std::string /*url*/) const override { co_return page_; }

 private:
  std::string page_;
};

TEST(ResultPageCost, AnEngineWhoseTimeRunsOutLeavesItsParse) {
  // Hits up to the size a fetch reads: reading them takes far longer than the
  // search may run, and the search does not wait for it.
  const std::string item = R"(<div class="result"><h2 class="result__title"><a href="https://x.example/">T</a></h2>)"
                           R"(<a class="result__snippet">snippet</a></div>)";
  const std::string page = repeated(item, kMaxPageBytes / item.size());
  Search search;
  search.timeout = std::chrono::milliseconds(10);
  search.add_engine(std::make_shared<HtmlEngine<DuckDuckGoParser>>(std::make_shared<PageAt>(page), DuckDuckGoParser()));
  const SearchResults found = runtime::block_on(search.search(SearchQuery("q")));
  EXPECT_TRUE(found.results.empty());
  ASSERT_EQ(found.errors.size(), 1u);
  EXPECT_EQ(found.errors[0].message, "timed out");

  // The parse itself stops at its next step once it is told to.
  runtime::CancellationToken stop;
  stop.cancel();
  const std::string some = repeated(item, 1000);
  for (const Markup& m : markups()) {
    try {
      parse(m.engine, some, stop);
      ADD_FAILURE() << m.engine << " read the whole page";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
  }
}

}  // namespace
}  // namespace uruz::search
