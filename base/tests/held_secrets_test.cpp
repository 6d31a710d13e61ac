#include "held_secrets.hpp"

#include <string>

#include <gtest/gtest.h>

#include "error.hpp"
#include "json/json_text_writer.hpp"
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

TEST(MaskHeldSecrets, MasksAValueAsTheJsonWriterWritesIt) {
  // Each escape the writer makes: a quote, a backslash, the short escapes, a
  // control byte as \u00XX; a solidus and other characters as they are.
  for (std::string value :
       {std::string("quote\"back\\slash"), std::string("tab\tnew\nline\rfeed\fbs\b"), std::string("ctl\x01\x1f-bytes"),
        std::string("p\xC3\xA4ss/w\xE2\x80\x9Crd"), std::string("sk-plain-0123456789")}) {
    SecretHold hold;
    hold.add(value);
    std::string written;
    append_string_text(written, value);
    EXPECT_EQ(mask_held_secrets("{\"key\":" + written + "}"), "{\"key\":\"***\"}") << written;
  }
}

TEST(MaskHeldSecrets, MasksTheStartOfAValueThatACutSplits) {
  SecretHold hold;
  hold.add("sk-proj-7f3a9c2e41b8d605Qx");
  hold.add(kSecret);
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"xxxxsk-proj-7f3a9c2e41b8", "xxxx***"},
      // However short: the value may go on past the cut.
      {"refused: s", "refused: ***"},
      {"sk-proj-7f3a9c2e41b8d605Q", "***"},
      // A whole value before a cut one; one whose start ends it overlapping it.
      {"key sk-proj-7f3a9c2e41b8d605Qx and sk-pr", "key *** and ***"},
      {"sk-proj-7f3a9c2e41b8d605Qxsk-proj", "***"},
      // Each echoed form is cut as well.
      {"client_secret=cs%2FSecret%2Bva", "client_secret=***"},
      {"client_secret=cs%2fSe", "client_secret=***"},
      {R"({"secret": "cs\/Secr)", R"({"secret": "***)"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_held_secrets(c.text, TextEnd::Cut), c.want) << c.text;
}

TEST(MaskHeldSecrets, LeavesTheEndOfACutTextThatStartsNoValue) {
  SecretHold hold;
  hold.add("sk-proj-7f3a9c2e41b8d605Qx");
  hold.add(kSecret);
  const std::string texts[] = {
      "",
      "refused",
      "refused: x",
      // The middle or the end of a value, its start with one byte changed or in
      // another case, a blank after a whole start.
      "ends in k-proj-7f3a",
      "ends in 605Qx",
      "sk-proj-8",
      "SK-PROJ-7f3a",
      "sk-proj-7f3a ",
      "client_secret=cs%2FSecret%2C",
      std::string(1 << 16, 'x'),
  };
  for (const auto& text : texts) EXPECT_EQ(mask_held_secrets(text, TextEnd::Cut), text) << text.substr(0, 80);
  // A whole text's end is no cut.
  for (std::string text : {"xxxxsk-proj-7f3a9c2e41b8", "refused: s", "client_secret=cs%2FSecret%2Bva"})
    EXPECT_EQ(mask_held_secrets(text), text);
}

TEST(MaskSecret, MasksAShortSecretWhereItStandsAlone) {
  struct Case {
    std::string_view secret;
    std::string text, want;
    TextEnd end = TextEnd::Whole;
  };
  const Case cases[] = {
      {"abc1234", "client_id=agent&client_secret=abc1234&scope=tools", "client_id=agent&client_secret=***&scope=tools"},
      {"abc1234", R"({"error": "invalid_client", "received": "abc1234"})",
       R"({"error": "invalid_client", "received": "***"})"},
      {"abc1234", "abc1234", "***"},
      {"abc1234", "bad secret abc1234.", "bad secret ***."},
      // Form-, percent- and JSON-encoded.
      {"s/x+1 2", "client_secret=s%2Fx%2B1+2&scope=", "client_secret=***&scope="},
      {"s/x+1 2", "GET /t?secret=s%2Fx%2B1%202", "GET /t?secret=***"},
      {"s/x+1 2", R"({"secret": "s\/x+1 2"})", R"({"secret": "***"})"},
      // A one-letter secret, alone.
      {"a", "grant_type=client_credentials&client_secret=a&scope=",
       "grant_type=client_credentials&client_secret=***&scope="},
      // At a cut, its start standing alone.
      {"abc1234", "client_secret=abc", "client_secret=***", TextEnd::Cut},
      {"abc1234", "client_secret=abc1234", "client_secret=***", TextEnd::Cut},
      // A long one anywhere, as a held value is.
      {"cs-long-secret-value", "xcs-long-secret-valuey", "x***y"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.text, c.secret, c.end), c.want) << c.text;
}

TEST(MaskSecret, LeavesAShortSecretInsideOtherWords) {
  struct Case {
    std::string_view secret;
    std::string text;
    TextEnd end = TextEnd::Whole;
  };
  const Case cases[] = {
      {"abc1234", "abc12345 and xabc1234 and abc1234x"},
      {"abc1234", "ABC1234, abc123, abc 1234"},
      {"abc1234", "s%2Babc1234"},
      {"a", "grant_type=client_credentials&client_id=agent&scope=tools"},
      {"a", "banana"},
      {"abc1234", "client_secret=xab", TextEnd::Cut},
      {"abc1234", "client_secret=abd", TextEnd::Cut},
      {"", "nothing to mask"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.text, c.secret, c.end), c.text) << c.text;
}

TEST(MaskSecret, MasksAnErrorAndEachCauseWithTheHeldValues) {
  SecretHold hold;
  hold.add("sk-inside-an-error");
  Error error = Error("form client_secret=abc1234&scope=").context("refused sk-inside-an-error");
  EXPECT_EQ(mask_secret(error, "abc1234").long_text(), "refused ***: form client_secret=***&scope=");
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
  for (std::string_view name : {"Authorization",
                                "authorization",
                                "Proxy-Authorization",
                                "X-Authentication",
                                "X-Auth-Token",
                                "BASIC_AUTH",
                                "OAUTH_TOKEN",
                                "X-OAuth",
                                "GITHUB_TOKEN",
                                "Private-Token",
                                "X-Amz-Security-Token",
                                "NGROK_AUTHTOKEN",
                                "accessToken",
                                "X-Api-Key",
                                "api-key",
                                "api_key",
                                "APIKEY",
                                "X-APIKey",
                                "OPENAI_API_KEY",
                                "X-Goog-Api-Key",
                                "access_key",
                                "AWS_SECRET_ACCESS_KEY",
                                "private_key",
                                "SSH_KEYS",
                                "secret",
                                "CLIENT_SECRET",
                                "clientSecret",
                                "APP_SECRETS",
                                "DB_PASSWORD",
                                "MYSQL_PASSWD",
                                "SMTP_PASS",
                                "GPG_PASSPHRASE",
                                "Credential",
                                "GOOGLE_APPLICATION_CREDENTIALS",
                                "Cookie",
                                "SESSION_COOKIES"})
    EXPECT_TRUE(is_credential_name(name)) << name;
}

TEST(CredentialNames, LeaveOtherHeadersAndVariables) {
  // Names that hold a credential word inside another word, and everyday ones.
  for (std::string_view name : {"GIT_AUTHOR_NAME",
                                "GIT_AUTHOR_EMAIL",
                                "GIT_COMMITTER_NAME",
                                "Author",
                                "X-Author",
                                "XAUTHORITY",
                                "AUTHORS_FILE",
                                "KEYBOARD",
                                "KEYMAP",
                                "XKB_KEYMAP",
                                "KEYCHAIN_PATH",
                                "MONKEYPATCH",
                                "DONKEY_MODE",
                                "TOKENIZERS_PARALLELISM",
                                "MAX_TOKENS",
                                "TOKENIZER",
                                "PWD",
                                "OLDPWD",
                                "BYPASS_CACHE",
                                "COMPASS_HOME",
                                "PASSAGE_DIR",
                                "SECRETARY",
                                "COOKIECUTTER_CONFIG",
                                "Content-Type",
                                "Accept",
                                "Accept-Language",
                                "User-Agent",
                                "X-Request-Id",
                                "X-Tenant",
                                "Mcp-Session-Id",
                                "MCP-Protocol-Version",
                                "Cache-Control",
                                "X-Forwarded-For",
                                "PATH",
                                "HOME",
                                "LANG",
                                "RUST_LOG",
                                "NODE_ENV",
                                "TZ"})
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
  hold = SecretHold();
  log::info("server said {}", "sk-quoted-in-a-log");
  EXPECT_EQ(capture.texts(log::Level::Info), std::vector<std::string>{"server said sk-quoted-in-a-log"});
}

}  // namespace
}  // namespace uruz
