/*
 * Turns a shortcut into a newly built engine by comparing it with each known text in turn. The
 * HTML engines pair a site-specific parser with a shared fetcher made just for them, while
 * Wikipedia takes its fetcher by value and does without the HTML engine.
 */
#include "search/engines/engine_for_shortcut.hpp"

#include "search/fetcher_http/http_fetcher.hpp"
#include "search/html_engine/html_engine.hpp"

namespace uruz::search {

std::shared_ptr<Engine> engine_for_shortcut(std::string_view shortcut, const EngineSites& sites) {
  if (shortcut == "ddg")
    return std::make_shared<HtmlEngine<DuckDuckGoParser>>(
        std::make_shared<HttpFetcher>(), DuckDuckGoParser(sites.duckduckgo, sites.duckduckgo_main_host));
  if (shortcut == "brave")
    return std::make_shared<HtmlEngine<BraveParser>>(std::make_shared<HttpFetcher>(), BraveParser(sites.brave));
  if (shortcut == "wiki") return std::make_shared<Wikipedia>(HttpFetcher(), sites.wikipedia);
  if (shortcut == "sogou")
    return std::make_shared<HtmlEngine<SogouParser>>(std::make_shared<HttpFetcher>(), SogouParser(sites.sogou));
  // Both spellings give the same kind of engine.
  if (shortcut == "360" || shortcut == "so360")
    return std::make_shared<HtmlEngine<So360Parser>>(std::make_shared<HttpFetcher>(), So360Parser(sites.so360));
  return nullptr;
}

}  // namespace uruz::search
