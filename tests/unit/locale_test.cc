/*
 * Checks how locale names are read on their two ways in: from the environment and from the text of
 * a start command. An environment name is first reduced to language and region by
 * localeIdentifierFrom(), with currentLocaleIdentifier() choosing the variable.
 * parseLocaleIdentifier() splits a name into a lower-case key or refuses it. One test sends the
 * same names down both ways and expects equal keys. The fixture clears the process-wide variables,
 * so results do not depend on the machine.
 */
#include "platform/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace halvora {
namespace {

struct ReductionCase {
  std::string localeName;
  std::string expected;
};

// The name ends at the first "." or "@". That cut comes before the test for the C locale, so
// "C.UTF-8" becomes "C" and then en_US_POSIX. A language without a region stays as it is.
TEST(LocaleIdentifier, ReducesToLanguageAndRegion) {
  const std::vector<ReductionCase> cases = {
      {"de_DE.UTF-8", "de_DE"},
      {"de_DE@euro", "de_DE"},
      {"de_DE.UTF-8@euro", "de_DE"},
      {"zh_CN", "zh_CN"},
      {"en", "en"},
      {"C", "en_US_POSIX"},
      {"POSIX", "en_US_POSIX"},
      {"C.UTF-8", "en_US_POSIX"},
      {"", "en_US_POSIX"},
  };
  for (const ReductionCase& c : cases) {
    SCOPED_TRACE(c.localeName);
    EXPECT_EQ(localeIdentifierFrom(c.localeName), c.expected);
  }
}

// Sets the locale variables for one test and puts the old values back.
class LocaleEnvironment : public ::testing::Test {
 protected:
  // saved_ is filled and read back in this order, so an index means the same variable in both.
  static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

  LocaleEnvironment() {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // The value is copied before unsetenv(), which may invalidate the pointer from getenv(). An
      // unset variable is kept as nullopt, apart from one set to an empty string.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~LocaleEnvironment() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kVariables[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kVariables[i]);
      }
    }
  }

  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(LocaleEnvironment, NothingSetGivesPosix) {
  EXPECT_EQ(currentLocaleIdentifier(), "en_US_POSIX");
}

TEST_F(LocaleEnvironment, LangAlone) {
  set("LANG", "de_DE.UTF-8");
  EXPECT_EQ(currentLocaleIdentifier(), "de_DE");
}

TEST_F(LocaleEnvironment, LcAllWinsOverLang) {
  set("LANG", "de_DE.UTF-8");
  set("LC_MESSAGES", "ja_JP.UTF-8");
  set("LC_ALL", "fr_FR.UTF-8");
  EXPECT_EQ(currentLocaleIdentifier(), "fr_FR");
}

TEST_F(LocaleEnvironment, LcMessagesWinsOverLang) {
  set("LANG", "de_DE.UTF-8");
  set("LC_MESSAGES", "ja_JP.UTF-8");
  EXPECT_EQ(currentLocaleIdentifier(), "ja_JP");
}

// An empty LC_ALL counts as unset and does not hide LANG.
TEST_F(LocaleEnvironment, EmptyVariablesAreSkipped) {
  set("LC_ALL", "");
  set("LANG", "pt_BR.UTF-8");
  EXPECT_EQ(currentLocaleIdentifier(), "pt_BR");
}

TEST_F(LocaleEnvironment, CLocaleGivesPosix) {
  set("LANG", "C.UTF-8");
  EXPECT_EQ(currentLocaleIdentifier(), "en_US_POSIX");
}

TEST(LocaleIdentifierTest, ParsesLanguageAndRegion) {
  struct Case {
    const char* identifier;
    const char* language;
    const char* region;
  };
  // Either separator works. A script such as Hans is passed over to reach the region, POSIX is not
  // taken for one, and parts after the region are ignored.
  const Case cases[] = {
      {"en_US", "en", "us"},
      {"en-US", "en", "us"},
      {"EN-us", "en", "us"},
      {"en", "en", ""},
      {"en_US_POSIX", "en", "us"},
      {"zh_Hans_CN", "zh", "cn"},
      {"es_419", "es", "419"},
      {"en_POSIX", "en", ""},
      {"fil_PH", "fil", "ph"},
      {"de-DE-1996", "de", "de"},
      // A locale name's codeset and modifier say nothing about the language.
      {"en_IN.UTF-8", "en", "in"},
      {"en_US@posix", "en", "us"},
      {"sr_RS.UTF-8@latin", "sr", "rs"},
      {"en.utf8", "en", ""},
      {"en_GB.ISO-8859-1", "en", "gb"},
      // The modifier first, as some environments name it.
      {"en_GB@euro.UTF-8", "en", "gb"},
      {"en_US@posix.UTF-8", "en", "us"},
  };
  for (const Case& c : cases) {
    std::optional<LocaleKey> key = parseLocaleIdentifier(c.identifier);
    // Stops the test here, since reading an empty optional below would be undefined.
    ASSERT_TRUE(key.has_value()) << c.identifier;
    EXPECT_EQ(key->language, c.language) << c.identifier;
    EXPECT_EQ(key->region, c.region) << c.identifier;
  }
}

// A name in LANG and the same name as the start's language find the same
// language and region.
TEST(LocaleIdentifierTest, EnvironmentAndStartReadANameAlike) {
  for (const char* name : {"en_GB@euro.UTF-8", "de_DE.UTF-8@euro", "sr_RS.UTF-8@latin",
                           "en_IN.UTF-8", "fr_CA", "en_US@posix"}) {
    std::optional<LocaleKey> fromStart = parseLocaleIdentifier(name);
    std::optional<LocaleKey> fromEnvironment = parseLocaleIdentifier(localeIdentifierFrom(name));
    ASSERT_TRUE(fromStart.has_value()) << name;
    ASSERT_TRUE(fromEnvironment.has_value()) << name;
    EXPECT_EQ(fromStart->language, fromEnvironment->language) << name;
    EXPECT_EQ(fromStart->region, fromEnvironment->region) << name;
  }
}

TEST(LocaleIdentifierTest, RefusesWhatCouldReachAPathOrIsNotALocale) {
  const std::string refused[] = {
      "",
      "..",
      "../en-us",
      "en_US/../../etc",
      "en us",
      "en/US",
      "en_US.",
      "en_US@",
      "en_US.UTF/8",
      "en_US@../x",
      "en_US.UTF-8@posix.x",
      "en_US@a.b@c",
      "en_US.UTF-8.x",
      "en_US@a@b",
      ".UTF-8",
      "@posix",
      "e",
      "123",
      "en__US",
      "_en",
      "en-",
      "en_US\n",
      std::string(33, 'a'),
      "en_\xc3\xa9",
      "/etc",
      "~",
      "en_US;rm",
  };
  for (const std::string& identifier : refused) {
    EXPECT_FALSE(parseLocaleIdentifier(identifier).has_value()) << identifier;
  }
  // The explicit length keeps the null character inside the string. Built from the bare literal,
  // it would end at "en", which is a valid name.
  EXPECT_FALSE(parseLocaleIdentifier(std::string("en\0US", 5)).has_value());
}

}  // namespace
}  // namespace halvora
