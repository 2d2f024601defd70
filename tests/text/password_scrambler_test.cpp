// Tests of the password scrambler: round trips, letter ranges and the key from PARLEN.INI.
#include "text/password_scrambler.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "quendal/ini_access.h"
#include "tests/support/test_support.h"

namespace {

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<int> byte(1, 255);
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(byte(rng)));
  return s;
}

void ExpectLetters(const std::string& scrambled) {
  for (size_t i = 0; i < scrambled.size(); ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(scrambled[i] >= 'A' && scrambled[i] <= 'P') << i;
    } else {
      ASSERT_TRUE(scrambled[i] >= 'K' && scrambled[i] <= 'Z') << i;
    }
  }
}

TEST(PasswordScrambler, RoundTripEveryLength) {
  std::mt19937 rng(12345);
  const std::string keys[] = {"qorvane", "k", "a longer key of many bytes", RandomBytes(rng, 5)};
  for (const std::string& key : keys) {
    for (size_t n = 1; n <= 499; ++n) {
      std::string clear = RandomBytes(rng, n);
      std::string scrambled = ScramblePassword(key, clear);
      ASSERT_EQ(scrambled.size(), 2 * n) << "length " << n;
      ExpectLetters(scrambled);
      ASSERT_EQ(UnscramblePassword(key, scrambled), clear) << "length " << n;
    }
  }
}

TEST(PasswordScrambler, KnownValues) {
  // Worked by hand: 'a' ^ 'k' = 0x0A, minus 'k' (0x6B) with halves swapped (0xB6) = 0x54.
  EXPECT_EQ(ScramblePassword("k", "a"), "FO");
  EXPECT_EQ(UnscramblePassword("k", "FO"), "a");
  // A scrambled text is stable: the INI files keep it between runs.
  EXPECT_EQ(ScramblePassword("qorvane", "secret"), ScramblePassword("qorvane", "secret"));
}

TEST(PasswordScrambler, EmptyInputsAndLimits) {
  EXPECT_EQ(ScramblePassword("", "secret"), "");
  EXPECT_EQ(ScramblePassword("key", ""), "");
  EXPECT_EQ(UnscramblePassword("", "FOFO"), "");
  EXPECT_EQ(UnscramblePassword("key", ""), "");
  std::string long_clear(600, 'x');
  std::string scrambled = ScramblePassword("key", long_clear);
  EXPECT_EQ(scrambled.size(), 998u);
  EXPECT_EQ(UnscramblePassword("key", scrambled), std::string(499, 'x'));
  // The clear text ends at a NUL, as stored passwords do.
  EXPECT_EQ(ScramblePassword("key", std::string("ab\0cd", 5)).size(), 4u);
}

TEST(PasswordScrambler, OddLetterAndForeignLetters) {
  const std::string key = "qorvane";
  std::string scrambled = ScramblePassword(key, "pw");
  // A final unpaired letter still yields one byte, from its high half.
  std::string odd = UnscramblePassword(key, scrambled + "A");
  EXPECT_EQ(odd.substr(0, 2), "pw");
  EXPECT_LE(odd.size(), 3u);
  // Letters outside the ranges add nothing but still take their place.
  EXPECT_EQ(UnscramblePassword(key, "ZA").size(), UnscramblePassword(key, "AK").size());
  EXPECT_EQ(UnscramblePassword(key, "ZA"), UnscramblePassword(key, "AK"));
}

TEST(PasswordScrambler, ScrambledFormIsToldFromClearText) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string clear(1 + rng() % 40, ' ');
    for (char& c : clear) c = static_cast<char>(1 + rng() % 255);
    EXPECT_TRUE(IsScrambledPassword(ScramblePassword("qorvane", clear))) << round;
  }
  for (const char* text : {"", "del", "A", "AKB", "akbl", "AKQA", "AK L", "ZZZZ", "PassWord"}) {
    EXPECT_FALSE(IsScrambledPassword(text)) << text;
  }
  EXPECT_TRUE(IsScrambledPassword("AKPZ"));
}

TEST(PasswordScrambler, WrongKeyGivesADifferentText) {
  std::mt19937 rng(99);
  for (int round = 0; round < 50; ++round) {
    std::string clear = RandomBytes(rng, 8 + round * 7);
    std::string scrambled = ScramblePassword("qorvane", clear);
    std::string wrong = UnscramblePassword("otherky", scrambled);
    EXPECT_NE(wrong, clear);
    EXPECT_LE(wrong.size(), clear.size());
  }
}

TEST(PasswordScrambler, KeyFromParlenIniOrBuiltIn) {
  testing_support::TempDir dir;
  const std::string ini = dir / "PARLEN.INI";
  testing_support::WriteFile(ini, "[PARLEN]\r\nDebug=No\r\n");
  SMSIniSetFilename(ini);
  const std::string built_in = GetPasswordScramblerKey();
  EXPECT_EQ(built_in.size(), 7u);
  for (char c : built_in) EXPECT_TRUE(c >= 'a' && c <= 'z');

  const std::string site_ini = dir / "SITE.INI";
  testing_support::WriteFile(site_ini, "[PARLEN]\r\nPasswordScramblerKey = site-key\r\n");
  SMSIniSetFilename(site_ini);
  EXPECT_EQ(GetPasswordScramblerKey(), "site-key");

  // A stored value is unscrambled with the site's key; one written in clear is kept as it is.
  const std::string scrambled = ScramblePassword("site-key", "modem-pw");
  struct Case {
    std::string stored;
    std::string clear;
  };
  const Case cases[] = {{scrambled, "modem-pw"}, {"modem-pw", "modem-pw"}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(StoredPasswordInClear(c.stored), c.clear) << c.stored;
  SMSIniSetFilename("");
}

}  // namespace
