#include "held_secrets.hpp"

#include <string>

#include <gtest/gtest.h>

#include "error.hpp"
#include "log.hpp"

namespace uruz {
namespace {

constexpr std::string_view kSecret = "cs/Secret+value 9x=";

TEST(MaskHeldSecrets, MasksEachFormAPeerEchoes) {
  SecretHold hold;
  hold.add(kSecret);
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"invalid_client: cs/Secret+value 9x=", "invalid_client: ***"},
      // A form body quoted back, and the same with lower-case hex digits.
      {"received client_id=agent&client_secret=cs%2FSecret%2Bvalue+9x%3D&scope=",
       "received client_id=agent&client_secret=***&scope="},
      {"client_secret=cs%2fSecret%2bvalue+9x%3d", "client_secret=***"},
      // A URL's query, percent-encoded.
      {"GET /cb?secret=cs%2FSecret%2Bvalue%209x%3D", "GET /cb?secret=***"},
      // Inside JSON, with and without the solidus escaped.
      {R"({"secret": "cs\/Secret+value 9x="})", R"({"secret": "***"})"},
      {R"({"secret": "cs/Secret+value 9x="})", R"({"secret": "***"})"},
      // Every occurrence, the text around each kept; neighbours make one mask.
      {"a cs/Secret+value 9x= b cs/Secret+value 9x= c", "a *** b *** c"},
      {"cs/Secret+value 9x=cs/Secret+value 9x=", "***"},
      {"cs/Secret+value 9x=", "***"},
      {"\xE2\x80\x9C"
       "cs/Secret+value 9x="
       "\xE2\x80\x9D",
       "\xE2\x80\x9C***\xE2\x80\x9D"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_held_secrets(c.text), c.want) << c.text;
}

TEST(MaskHeldSecrets, OverlappingValuesBecomeOneMask) {
  SecretHold hold;
  hold.add("aaaa-bbbb-cccc");
  hold.add("cccc-dddd-eeee");
  EXPECT_EQ(mask_held_secrets("<aaaa-bbbb-cccc-dddd-eeee>"), "<***>");
}

TEST(MaskHeldSecrets, LeavesOrdinaryTextsAsTheyAre) {
  SecretHold hold;
  hold.add(kSecret);
  hold.add("abc1234");  // too short to be held
  hold.add("");
  const std::string texts[] = {
      "",
      "invalid_client: who are you",
      "abc1234 and abc12345",
      // The start of the secret, or the secret with one byte changed.
      "cs/Secret+value",
      "cs/Secret+value 9x-",
      "cs%2FSecret%2Bvalue+9x",
      "Bearer ",
      "401 Unauthorized: ***",
      std::string(1 << 16, 'x'),
  };
  for (const auto& text : texts) EXPECT_EQ(mask_held_secrets(text), text) << text.substr(0, 80);
}

TEST(MaskHeldSecrets, HoldsAValueWhileAHoldOnItLives) {
  const std::string text = "key=sk-held-while-alive";
  {
    SecretHold first;
    first.add("sk-held-while-alive");
    EXPECT_EQ(mask_held_secrets(text), "key=***");
    {
      SecretHold second;
      second.add("sk-held-while-alive");
      SecretHold copy = first;
      first = SecretHold();
      EXPECT_EQ(mask_held_secrets(text), "key=***");
    }
    EXPECT_EQ(mask_held_secrets(text), text);
    SecretHold joined;
    {
      SecretHold inner;
      inner.add("sk-held-while-alive");
      joined.add(inner);
    }
    EXPECT_EQ(mask_held_secrets(text), "key=***");
  }
  EXPECT_EQ(mask_held_secrets(text), text);
}

TEST(CredentialNames, CarryACredential) {
  for (std::string_view name :
       {"Authorization", "authorization", "Proxy-Authorization", "X-Api-Key", "api-key", "Cookie", "X-Auth-Token",
        "Private-Token", "X-Goog-Api-Key", "X-Amz-Security-Token", "GITHUB_TOKEN", "OPENAI_API_KEY", "DB_PASSWORD",
        "MYSQL_PASSWD", "CLIENT_SECRET", "GOOGLE_APPLICATION_CREDENTIALS"})
    EXPECT_TRUE(is_credential_name(name)) << name;
}

TEST(CredentialNames, LeaveOtherHeadersAndVariables) {
  for (std::string_view name : {"Content-Type", "Accept", "Accept-Language", "User-Agent", "X-Request-Id", "X-Tenant",
                                "Mcp-Session-Id", "MCP-Protocol-Version", "Cache-Control", "X-Forwarded-For", "PATH",
                                "HOME", "LANG", "RUST_LOG", "NODE_ENV", "TZ"})
    EXPECT_FALSE(is_credential_name(name)) << name;
}

TEST(CredentialNames, HoldTheCredentialAfterItsScheme) {
  SecretHold hold;
  hold.add_credential("Authorization", "Bearer tok-configured-1");
  hold.add_credential("X-Api-Key", "hv-Configured.c3e8a1d4");
  hold.add_credential("Proxy-Authorization", "Basic dXNlcjpwYXNzd29yZA==");
  hold.add_credential("X-Tenant", "acme-tenant-01");
  hold.add_credential("Authorization", "Bearer short");
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"invalid token tok-configured-1", "invalid token ***"},
      {"Authorization: Bearer tok-configured-1", "Authorization: ***"},
      {"key hv-Configured.c3e8a1d4 refused", "key *** refused"},
      {"basic dXNlcjpwYXNzd29yZA== refused", "basic *** refused"},
      {"tenant acme-tenant-01", "tenant acme-tenant-01"},
      {"Bearer short refused", "*** refused"},
      {"short refused", "short refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_held_secrets(c.text), c.want) << c.text;
}

TEST(MaskHeldSecrets, MasksAnErrorAndEachCause) {
  SecretHold hold;
  hold.add("sk-inside-an-error");
  Error error = Error("bad key sk-inside-an-error").context("Failed to call").context("at sk-inside-an-error");
  Error masked = mask_held_secrets(error);
  EXPECT_EQ(masked.long_text(), "at ***: Failed to call: bad key ***");
}

TEST(MaskHeldSecrets, EveryLogLineIsMasked) {
  SecretHold hold;
  hold.add("sk-quoted-in-a-log");
  log::LogCapture capture;
  log::warn("server said {}", "no sk-quoted-in-a-log here");
  log::debug("server said {}", "sk-quoted-in-a-log");
  EXPECT_EQ(capture.texts(log::Level::Warn), std::vector<std::string>{"server said no *** here"});
  EXPECT_EQ(capture.texts(log::Level::Debug), std::vector<std::string>{"server said ***"});
}

}  // namespace
}  // namespace uruz
