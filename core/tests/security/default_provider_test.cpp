#include "security/default_provider.hpp"

#include <gtest/gtest.h>

#include "log.hpp"

namespace uruz {
namespace {

std::shared_ptr<DefaultSecurityProvider> provider(DefaultSecurityConfig config = {}) {
  return DefaultSecurityProvider::with_config(std::move(config));
}

std::vector<std::string> entries(const DefaultSecurityProvider& p) {
  auto set = p.tainted()->read();
  return {set->begin(), set->end()};
}

TEST(DefaultSecuritySanitizer, MasksEachDetectorInOrder) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"call 555-123-4567 now", "call [REDACTED:PHONE] now"},
      {"call +1 (555) 123-4567", "call [REDACTED:PHONE]"},
      {"ssn 123-45-6789", "ssn [REDACTED:SSN]"},
      {"mail jo.doe+x@mail.example.com today", "mail [REDACTED:EMAIL] today"},
      {"card 1234 5678 9012 3456", "card [REDACTED:CC]"},
      {"card 1234-5678-9012-3456.", "card [REDACTED:CC]."},
      {"card 1234567890123456", "card 123456[REDACTED:PHONE]"},
      {"x 123-45-6789-0000", "x [REDACTED:SSN]-0000"},
      {"key sk-abcdefghijklmnopqrstuvwx end", "key [REDACTED:API_KEY] end"},
      {"key pk_ABCDEFGHIJKLMNOPQRST", "key [REDACTED:API_KEY]"},
      {"key sk-short", "key sk-short"},
      {"id AKIAIOSFODNNSEXAMPLE ok", "id [REDACTED:AWS_KEY] ok"},
      {"id AKIAIOSFODNNSEXAMPLEX", "id AKIAIOSFODNNSEXAMPLEX"},
      {"tok ghp_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ", "tok [REDACTED:GITHUB_TOKEN]"},
      {"tok ghx_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ", "tok ghx_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl.", "jwt [REDACTED:JWT]."},
      {"jwt eyJhbGci.abc.def", "jwt eyJhbGci.abc.def"},
      {"two a@b.io and c@d.io", "two [REDACTED:EMAIL] and [REDACTED:EMAIL]"},
      {"nothing to see", "nothing to see"},
      {"", ""},
  };
  auto p = provider();
  for (const auto& c : cases) EXPECT_EQ(p->sanitize_output(c.in), c.want) << c.in;
}

TEST(DefaultSecuritySanitizer, ExpandsGroupReferencesInCustomLabels) {
  DefaultSecurityConfig config;
  config.custom_patterns.emplace_back("ticket", R"((?P<proj>[A-Z]+)-(\d+))", "TICKET:$proj/$2");
  config.custom_patterns.emplace_back("price", R"(\d+ EUR)", "$$ C:\\x ${9} $");
  auto p = provider(config);
  EXPECT_EQ(p->sanitize_output("see ABC-42 now"), "see [TICKET:ABC/42] now");
  EXPECT_EQ(p->sanitize_output("costs 12 EUR"), "costs [$ C:\\x  $]");

  config.output_sanitizer = false;
  EXPECT_EQ(provider(config)->sanitize_output("ssn 123-45-6789 ABC-1"), "ssn 123-45-6789 ABC-1");
}

TEST(DefaultSecurityProvider, SkipsInvalidCustomPatternsWithAWarning) {
  log::LogCapture capture;
  DefaultSecurityConfig config;
  config.custom_patterns.emplace_back("broken", "[", "X");
  config.custom_patterns.emplace_back("secret", "hunter2", "PW");
  auto p = provider(config);
  ASSERT_EQ(p->patterns().size(), 9u);
  EXPECT_EQ(p->patterns()[0].name, "ssn");
  EXPECT_EQ(p->patterns()[7].name, "jwt");
  EXPECT_EQ(p->patterns()[8].name, "secret");
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Skipping invalid custom security pattern 'broken': "));
  EXPECT_EQ(p->sanitize_output("pw hunter2"), "pw [PW]");
  EXPECT_THROW(SensitivePattern::builtin("bad", "(", "X"), std::logic_error);
}

TEST(DefaultSecurityTaint, RecordsDetectorNameAndDigestOnce) {
  auto p = provider();
  p->taint_input("mail jo@example.com, again jo@example.com; ssn 123-45-6789");
  EXPECT_EQ(entries(*p), (std::vector<std::string>{
                             "email:f4e19df2e6c609fbd59a42b9063d0fadf44260218531ea21ad8c575f205c0453",
                             "ssn:01a54629efb952287e554eb23ef69c52097a75aecc0e3a93ca0855ab6d7a31a0",
                         }));
  p->wipe();
  EXPECT_TRUE(entries(*p).empty());
  p->wipe();
  EXPECT_TRUE(entries(*p).empty());

  DefaultSecurityConfig off;
  off.taint_tracking = false;
  auto quiet = provider(off);
  quiet->taint_input("jo@example.com");
  EXPECT_TRUE(entries(*quiet).empty());
}

TEST(DefaultSecurityTaint, TakesNoLockWithoutMatches) {
  auto p = provider();
  p->taint_input("ssn 123-45-6789");
  // Poison the set: every later write lock fails.
  try {
    auto guard = p->tainted()->write();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(p->tainted()->is_poisoned());
  EXPECT_NO_THROW(p->taint_input("plain words only"));
  EXPECT_THROW(p->taint_input("ssn 987-65-4321"), PoisonError);
  EXPECT_THROW(p->wipe(), PoisonError);
}

}  // namespace
}  // namespace uruz
