// What a new operator does on a first run: run.sh's default settings step, and every command of
// README's relay section run as written against the gateway and the relay started as run.sh
// starts them, on a temporary data root with free ports put in place of the default ones.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quendal/ini_access.h"
#include "support/gateway_process.h"
#include "support/peer_required.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

const std::string kSource = ZORVAT_SOURCE_DIR;

struct Shell {
  int rc = -1;
  std::string out;
};

// Runs script with bash in dir (the script's file lies apart, so dir gains nothing); stdout and
// stderr together.
Shell RunScript(const std::string& dir, const std::string& script) {
  TempDir scratch;
  const std::string file = scratch / "script.sh";
  WriteFile(file, "set -euo pipefail\n" + script);
  Shell r;
  FILE* pipe = ::popen(("cd '" + dir + "' && timeout 180 bash '" + file + "' 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  const int status = ::pclose(pipe);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// run.sh's own line that writes the default relay settings, as it stands in run.sh.
std::string RunShSettingsStep() {
  const std::string run = ReadFile(kSource + "/run.sh");
  const size_t at = run.find("\nscripts/ini-add-missing.sh ");
  if (at == std::string::npos) return {};
  return run.substr(at + 1, run.find('\n', at + 1) - at - 1);
}

std::string TolvexKey(const std::string& ini, const std::string& key) {
  TolvexIniSetFilename(ini);
  SMSIniFlushCache();
  return TolvexIniGetProfileString("TOLVEX", key, "(none)", 100);
}

TEST(FirstRun, RunShTakesAHighSmtpPortAndKeepsTheOperatorsSettings) {
  const std::string step = RunShSettingsStep();
  ASSERT_NE(step.find("TOLVEX SMTPPort 2525"), std::string::npos) << step;
  struct Case {
    const char* before;  // nullptr: no TOLVEX.INI yet
    const char* smtp_port;
    const char* kept;  // a text the file still holds afterwards
  };
  const Case cases[] = {
      {nullptr, "2525", "[TOLVEX]"},
      {"[TOLVEX]\r\nSMTPPort=2600\r\n", "2600", "SMTPPort=2600\r\n"},
      {"[tolvex]\r\n smtpport = 2601\r\n", "2601", " smtpport = 2601\r\n"},
      // Another section's key is not the relay's; the key goes into [TOLVEX], before the next.
      {"[TOLVEX]\r\nWebPort=9001\r\n[Other]\r\nSMTPPort=1\r\n", "2525",
       "WebPort=9001\r\nSMTPPort=2525\r\n[Other]\r\nSMTPPort=1\r\n"},
      {"[WAPPPG]\nURL=x\n", "2525", "[WAPPPG]\nURL=x\n[TOLVEX]\nSMTPPort=2525\n"},
      {"[TOLVEX]\n;SMTPPort=25\n", "2525", ";SMTPPort=25\nSMTPPort=2525\n"},
  };
  for (const Case& c : cases) {
    TempDir home;
    const std::string ini = home / "TOLVEX.INI";
    if (c.before) WriteFile(ini, c.before);
    const Shell r = RunScript(kSource, "ZORVAT_HOME='" + home.path() + "'\n" + step);
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(TolvexKey(ini, "SMTPPort"), c.smtp_port) << (c.before ? c.before : "(no file)");
    EXPECT_NE(ReadFile(ini).find(c.kept), std::string::npos) << ReadFile(ini);
    // A second run changes nothing.
    const std::string once = ReadFile(ini);
    ASSERT_EQ(RunScript(kSource, "ZORVAT_HOME='" + home.path() + "'\n" + step).rc, 0);
    EXPECT_EQ(ReadFile(ini), once);
    // A file it makes is no one else's to read; one it changes keeps its own modes.
    if (!c.before) {
      EXPECT_EQ(std::filesystem::status(ini).permissions() & std::filesystem::perms::others_all,
                std::filesystem::perms::none);
    }
  }
}

// The ```sh blocks of README's relay section, in order.
std::vector<std::string> RelaySectionCommands() {
  const std::string readme = ReadFile(kSource + "/README.md");
  const size_t start = readme.find("\n## The MMS relay\n");
  if (start == std::string::npos) return {};
  const size_t end = readme.find("\n## ", start + 1);
  const std::string section = readme.substr(start, end - start);
  std::vector<std::string> blocks;
  for (size_t at = section.find("```sh\n"); at != std::string::npos;
       at = section.find("```sh\n", at)) {
    at += 6;
    const size_t close = section.find("```", at);
    if (close == std::string::npos) break;
    blocks.push_back(section.substr(at, close - at));
    at = close + 3;
  }
  return blocks;
}

// One word of the commands and what takes its place: a port number alone, or a path that
// begins a word ("data/", not "x/data/").
struct Substitution {
  std::string word;
  std::string value;
};

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string Substitute(const std::string& text, const std::vector<Substitution>& table) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const Substitution* hit = nullptr;
    for (const Substitution& s : table) {
      if (text.compare(i, s.word.size(), s.word) != 0) continue;
      const char before = i == 0 ? ' ' : text[i - 1];
      const size_t end = i + s.word.size();
      const bool number = std::isdigit(static_cast<unsigned char>(s.word[0]));
      const bool starts =
          number || s.word[0] == '$'
              ? !IsWordChar(before)
              : std::string_view(" \t\n'\"=@").find(before) != std::string_view::npos;
      const bool ends = s.word.back() == '/' || end == text.size() || !IsWordChar(text[end]);
      if (starts && ends) {
        hit = &s;
        break;
      }
    }
    if (hit) {
      out += hit->value;
      i += hit->word.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

TEST(FirstRun, ReadmeRelayExamplesWorkAsWritten) {
  for (const char* peer : {"curl", "swaks", "python3", "timeout"}) {
    if (std::system(("command -v " + std::string(peer) + " >/dev/null").c_str()) != 0) {
      SKIP_OR_FAIL_WITHOUT_PEER() << peer << " is not installed";
    }
  }
  const std::vector<std::string> blocks = RelaySectionCommands();
  ASSERT_GE(blocks.size(), 2u) << "README has no relay section with commands";

  TempDir root;
  const std::string data = root / "data";
  const std::string work = root / "work";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(work);
  const uint16_t gateway_web = FreePort(), relay_web = FreePort(), smtp = FreePort(),
                 pop3 = FreePort();
  // The operator's settings first, as run.sh leaves them: its step must keep this SMTP port.
  WriteFile(data + "/PARLEN.INI", "[PARLEN]\r\nWebPort=" + std::to_string(gateway_web) + "\r\n");
  WriteFile(data + "/TOLVEX.INI", "[TOLVEX]\r\nWebPort=" + std::to_string(relay_web) +
                                      "\r\nSMTPPort=" + std::to_string(smtp) + "\r\n");
  ASSERT_EQ(RunScript(kSource, "ZORVAT_HOME='" + data + "'\n" + RunShSettingsStep()).rc, 0);

  const std::vector<Substitution> table = {
      {"8800", std::to_string(gateway_web)},
      {"8080", std::to_string(relay_web)},
      {"2525", std::to_string(smtp)},
      {"1110", std::to_string(pop3)},
      {"build/bin/", ProgramDirectory() + "/"},
      {"scripts/", kSource + "/scripts/"},
      {"$PWD/data", data},
      {"data/", data + "/"},
  };
  // The first block is the settings added while the programs are stopped.
  const Shell settings = RunScript(work, Substitute(blocks[0], table));
  ASSERT_EQ(settings.rc, 0) << blocks[0] << settings.out;

  ProgramRun gateway("Parlens", data, TestInstance("readme"));
  ProgramRun relay("Tolvex", data, TestInstance("readme"));
  ASSERT_TRUE(gateway.Start("parlens.stderr"));
  ASSERT_TRUE(relay.Start("tolvex.stderr"));
  ASSERT_TRUE(WaitFor(
      [&] {
        return CanConnect(gateway_web) && CanConnect(relay_web) && CanConnect(smtp) &&
               CanConnect(pop3);
      },
      std::chrono::seconds(30)))
      << gateway.Stderr() << relay.Stderr();

  std::string script;
  for (size_t i = 1; i < blocks.size(); ++i) script += Substitute(blocks[i], table) + "\n";
  const Shell run = RunScript(work, script);
  EXPECT_EQ(run.rc, 0) << script << "\n---\n" << run.out << relay.Stderr();
  // What each example shows the operator.
  for (const char* shown : {"<StatusCode>1000</StatusCode>", "Subject: Hello Alice",
                            "A first mail through the relay."}) {
    EXPECT_NE(run.out.find(shown), std::string::npos) << shown << "\n" << run.out;
  }
  EXPECT_NE(ReadFile(work + "/fetched.mms").find("Hello from the phone"), std::string::npos);
  EXPECT_EQ(ReadFile(work + "/conf.mms").substr(0, 2), "\x8C\x81");  // an m-send-conf

  gateway.Signal(SIGTERM);
  relay.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0);
  EXPECT_EQ(relay.Wait(30000), 0);
}

}  // namespace
