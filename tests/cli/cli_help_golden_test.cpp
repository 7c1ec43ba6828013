// The help texts and guide pages of the `ostra` executable, English and Korean, as real
// processes against the goldens under tests/cli/golden, and the language flags as users type them.
#include <gtest/gtest.h>

#include <string>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;

std::string ostra_bin() { return std::string(OSTRA_BINARY_DIR) + "/ostra"; }

// Runs `ostra <args>` without OSTRA_LANG unless `env` sets it; returns the exit code and fills
// `out` with standard output, or with standard error alone when `stderr_only`.
int ostra(const std::string& args, std::string* out, const std::string& env = "", bool stderr_only = false) {
  return ostra::test::run_command("env -u OSTRA_LANG " + env + " " + ostra_bin() + " " + args +
                                      (stderr_only ? " 2>&1 >/dev/null" : " 2>/dev/null"),
                                  out);
}

std::string golden(const std::string& name) {
  return ostra::test::read_file(fs::path(OSTRA_SOURCE_DIR) / "tests/cli/golden" / name);
}

TEST(CliGoldens, HelpTextsAndPagesInBothLanguages) {
  const std::pair<const char*, const char*> cases[] = {
      {"--help", "root_help"},          {"serve --help", "serve_help"}, {"models --help", "models_help"},
      {"vazud --help", "vazud_help"},   {"vazud", "vazud"},             {"vazud help", "vazud"},
      {"help", "help"},                 {"serve help", "serve_examples"},
  };
  for (const auto& [args, name] : cases) {
    for (const char* lang : {"en", "ko"}) {
      SCOPED_TRACE(std::string(args) + " (" + lang + ")");
      std::string out;
      EXPECT_EQ(ostra(std::string(args) + (std::string(lang) == "ko" ? " -ko" : ""), &out), 0);
      EXPECT_EQ(out, golden(std::string(name) + "." + lang + ".txt"));
    }
  }
}

TEST(CliGoldens, ParserHeadingsStayEnglishInKorean) {
  std::string out;
  ASSERT_EQ(ostra("serve --help --hangul", &out), 0);
  for (const char* heading : {"usage: ostra serve", "\npositional arguments:\n", "\noptions:\n"}) {
    EXPECT_NE(out.find(heading), std::string::npos) << heading;
  }
  EXPECT_NE(out.find("이 도움말을 보고 끝낸다"), std::string::npos);
}

TEST(CliLanguage, EveryWayOfAskingForKoreanGivesTheKoreanPage) {
  const std::pair<const char*, const char*> cases[] = {
      {"vazud help -hangul", ""},
      {"-ko vazud", ""},
      {"vazud --ko", ""},
      {"vazud", "OSTRA_LANG=ko_KR.UTF-8"},
      {"vazud", "OSTRA_LANG=KO"},
      {"vazud", "OSTRA_LANG=korean"},
  };
  const std::string korean = golden("vazud.ko.txt");
  for (const auto& [args, env] : cases) {
    std::string out;
    EXPECT_EQ(ostra(args, &out, env), 0) << env << " " << args;
    EXPECT_EQ(out, korean) << env << " " << args;
  }
}

TEST(CliLanguage, OtherLanguageValuesLeaveEnglish) {
  const std::string english = golden("vazud.en.txt");
  for (const char* env : {"OSTRA_LANG=en", "OSTRA_LANG=k", "OSTRA_LANG=jp", "OSTRA_LANG="}) {
    std::string out;
    EXPECT_EQ(ostra("vazud", &out, env), 0) << env;
    EXPECT_EQ(out, english) << env;
  }
}

TEST(CliLanguage, UsageErrorsExitTwoWithTheUsageOnStderr) {
  const std::pair<const char*, const char*> cases[] = {
      {"vazud -KO", "usage: ostra vazud"},
      {"vazud --hangul=yes", "usage: ostra vazud"},
      {"vazud topic", "usage: ostra vazud"},
      {"serve nothelp", "usage: ostra serve"},
      {"no-such-command", "usage: ostra "},
  };
  for (const auto& [args, usage] : cases) {
    std::string out;
    EXPECT_EQ(ostra(args, &out, "", true), 2) << args;
    EXPECT_NE(out.find(usage), std::string::npos) << args << ": " << out;
    EXPECT_NE(out.find(": error: "), std::string::npos) << args << ": " << out;
  }
}

TEST(ServeCommand, ServeHelpStartsNoServer) {
  std::string out;
  ASSERT_EQ(ostra("serve help --port 1", &out), 0);  // a port nobody may bind: no attempt is made
  EXPECT_EQ(out, golden("serve_examples.en.txt"));
  EXPECT_EQ(out.find("serving on"), std::string::npos);
}

// No reloading is offered: the option is refused as unknown and no server starts.
TEST(ServeCommand, ReloadIsNotAnOption) {
  std::string err;
  EXPECT_EQ(ostra("serve --reload --port 1", &err, "", true), 2);
  EXPECT_NE(err.find("--reload"), std::string::npos) << err;
  EXPECT_EQ(err.find("serving on"), std::string::npos) << err;
}

}  // namespace
