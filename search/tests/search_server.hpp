// The stand-in search services of tests/support/search_server.py, started once per
// test suite: pages and encyclopedia answers to script, requests to read back.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/server_process.hpp"

namespace uruz::search::testing {

class SearchServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new uruz::testing::ServerProcess("search_server.py"); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static void page(const std::string& path, Json answer) {
    answer["cmd"] = "page";
    answer["path"] = path;
    server->command(answer);
  }
  // `engine`'s ("ddg", "brave", "sogou", "360") result page listing `items`.
  static void results(const std::string& engine, Json items, Json more = Json::object()) {
    more["cmd"] = "results";
    more["engine"] = engine;
    more["items"] = std::move(items);
    server->command(more);
  }
  static void wiki(Json answer) {
    answer["cmd"] = "wiki";
    server->command(answer);
  }
  // The requests recorded for `path`, oldest first.
  static Json requests_for(const std::string& path) {
    Json out = Json::array();
    const Json all = server->command(Json{{"cmd", "requests"}});
    for (const auto& r : all["requests"])
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // Waits until the last request for `path` saw its client go.
  static bool client_went(const std::string& path) {
    Json last = server->wait_until([&] { return requests_for(path); },
                                   [](const Json& r) { return !r.empty() && r.back()["client_gone"] == true; },
                                   std::chrono::seconds(10));
    return !last.empty() && last.back()["client_gone"] == true;
  }

  static uruz::testing::ServerProcess* server;
};

inline uruz::testing::ServerProcess* SearchServerTest::server = nullptr;

}  // namespace uruz::search::testing
