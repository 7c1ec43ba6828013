// The help language switch in process: the flags, OSTRA_LANG, t, guide and the parser walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostra/cli/app.h"
#include "ostra/cli/cli_language.h"
#include "ostra/cli/help_format.h"
#include "ostra/cli/io_commands.h"
#include "ostra/cli/korean_text.h"

namespace {

namespace cli = ostra::cli;
using Args = std::vector<std::string>;

// Sets OSTRA_LANG (or removes it) for one test and puts the old value back; ends in English.
class LangEnv {
 public:
  explicit LangEnv(std::optional<std::string> value) {
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv or unsetenv changes the variable.
    if (const char* old = std::getenv("OSTRA_LANG")) old_ = old;
    set(value);
  }
  ~LangEnv() {
    set(old_);
    // The chosen language outlives the call that set it, so putting the variable back is not
    // enough. Consuming an empty list recomputes the language from the restored environment before
    // the next test.
    cli::consume_lang_flags({});
  }
  static void set(const std::optional<std::string>& value) {
    // Absent and empty are different states: nullopt removes the variable, while an empty string
    // leaves it defined with no text.
    if (value) {
      // The last argument lets setenv replace a value that is already there.
      setenv("OSTRA_LANG", value->c_str(), 1);
    } else {
      unsetenv("OSTRA_LANG");
    }
  }

 private:
  // Holds nothing when the variable was absent at construction, so the destructor removes it again
  // instead of defining it as blank.
  std::optional<std::string> old_;
};

TEST(ConsumeLangFlags, DropsEveryFlagWhereverItStands) {
  struct Case {
    Args in;
    Args out;
    // The language expected after the call. The "en" rows keep their list whole because a flag
    // must match exactly: other letter case, "=yes" or a trailing character makes it an ordinary
    // argument.
    const char* lang;
  } cases[] = {
      {{"-hangul", "io", "help"}, {"io", "help"}, "ko"},
      {{"io", "--hangul", "help"}, {"io", "help"}, "ko"},
      {{"io", "help", "-ko"}, {"io", "help"}, "ko"},
      {{"io", "-ko", "cameras", "--ko"}, {"io", "cameras"}, "ko"},
      {{"--ko", "--ko", "vazud"}, {"vazud"}, "ko"},
      {{"vazud", "--", "-ko"}, {"vazud", "--"}, "ko"},
      {{"serve", "--host", "-ko"}, {"serve", "--host"}, "ko"},  // where an option expects its value
      {{"vazud", "-KO"}, {"vazud", "-KO"}, "en"},
      {{"vazud", "-Hangul"}, {"vazud", "-Hangul"}, "en"},
      {{"vazud", "--hangul=yes"}, {"vazud", "--hangul=yes"}, "en"},
      {{"vazud", "-ko1"}, {"vazud", "-ko1"}, "en"},
      {{}, {}, "en"},
  };
  LangEnv env(std::nullopt);
  for (const auto& c : cases) {
    const Args before = c.in;
    EXPECT_EQ(cli::consume_lang_flags(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(c.in, before) << "the caller's list changed";
    // The rows share one process, so the first "en" row, which follows seven "ko" rows, also shows
    // that Korean is not kept from the call before.
    EXPECT_EQ(cli::lang(), c.lang) << testing::PrintToString(c.in);
  }
}

TEST(ConsumeLangFlags, OstraLangIsReadAtEveryCall) {
  struct Case {
    std::optional<std::string> value;
    // A leading "ko" in either case is enough, so ko_KR.UTF-8 and korean count, while "k" is too
    // short.
    const char* lang;
  } cases[] = {{"KO", "ko"}, {"ko_KR.UTF-8", "ko"}, {"korean", "ko"}, {"en", "en"},
               {"", "en"},   {"k", "en"},           {"jp", "en"},     {std::nullopt, "en"}};
  for (const auto& c : cases) {
    // Built anew for each row: its destructor puts the old value back before the next row sets its
    // own.
    LangEnv env(c.value);
    EXPECT_TRUE(cli::consume_lang_flags({}).empty());
    EXPECT_EQ(cli::lang(), c.lang) << c.value.value_or("(absent)");
    EXPECT_EQ(cli::is_ko(), std::string(c.lang) == "ko");
    // A flag selects Korean whatever the environment says; nothing selects English.
    cli::consume_lang_flags({"-ko"});
    EXPECT_TRUE(cli::is_ko());
  }
  // A flag of an earlier call does not carry over.
  LangEnv env(std::nullopt);
  cli::consume_lang_flags({"-ko"});
  cli::consume_lang_flags({"vazud"});
  EXPECT_EQ(cli::lang(), "en");
}

TEST(Translation, EnglishModeReturnsInputsUnchanged) {
  LangEnv env(std::nullopt);
  // The variable takes effect when flags are consumed, not when it is set, so this call has to
  // follow LangEnv.
  cli::consume_lang_flags({});
  EXPECT_EQ(cli::t("show this help message and exit"), "show this help message and exit");
  EXPECT_EQ(cli::guide("io_commands._EXAMPLES", "english page\n"), "english page\n");
}

TEST(Translation, KoreanModeFindsGuidesByNameAndTextsByExactText) {
  LangEnv env("ko");
  cli::consume_lang_flags({});
  namespace kt = cli::korean_text;
  // The name alone decides here, so the text passed along need not be the real English page.
  EXPECT_EQ(cli::guide("io_commands._EXAMPLES", "any text"), kt::IO_EXAMPLES);
  // A name without a Korean page falls back to the text passed in.
  EXPECT_EQ(cli::guide("io_commands._NO_SUCH_PAGE", "english page\n"), "english page\n");
  EXPECT_EQ(cli::t(std::string(cli::io_examples_page())), kt::IO_EXAMPLES);
  // The lookup compares the whole text, so one extra newline misses and the input comes back as it
  // was.
  EXPECT_EQ(cli::t(std::string(cli::io_examples_page()) + "\n"), std::string(cli::io_examples_page()) + "\n");
  EXPECT_EQ(cli::t("show this help message and exit"), "이 도움말을 보고 끝낸다");
  EXPECT_EQ(cli::t("show this help message and exit."), "show this help message and exit.");
  EXPECT_EQ(cli::t(""), "");
  // A Korean result is not itself a key and passes through unchanged, which a second walk over a
  // translated parser relies on.
  EXPECT_EQ(cli::t("이 도움말을 보고 끝낸다"), "이 도움말을 보고 끝낸다");
}

// Every description, footer, visible option help and summary of the tree, in walk order.
void collect(const CLI::App& app, std::vector<std::string>& texts) {
  texts.push_back(app.get_description());
  texts.push_back(app.get_footer());
  for (const CLI::Option* opt : app.get_options()) {
    // The mark keeps a hidden option's help from counting as a visible text with the same words,
    // and makes a change in suppression show when two lists are compared.
    texts.push_back(opt->get_description() + (cli::help_suppressed(*opt) ? " (hidden)" : ""));
  }
  // Without a filter, CLI11 returns only the subcommands parsed from a command line, and nothing
  // has been parsed here. An empty filter function returns them all.
  for (const CLI::App* sub : app.get_subcommands(std::function<bool(const CLI::App*)>{})) {
    texts.push_back(cli::summary_of(*sub));
    collect(*sub, texts);
  }
}

std::vector<std::string> texts_of(const CLI::App& app) {
  std::vector<std::string> texts;
  collect(app, texts);
  return texts;
}

TEST(Translation, EveryHelpKeyIsATextOfTheBuiltParser) {
  LangEnv env(std::nullopt);
  cli::consume_lang_flags({});
  const auto app = cli::make_app();
  const auto texts = texts_of(*app);
  const std::set<std::string> present(texts.begin(), texts.end());
  for (const auto& e : cli::korean_text::HELP) {
    // An entry that matches nothing would have no effect, for example after an English help text
    // was reworded but its key was not. Each such entry is reported, not just the first.
    if (present.count(std::string(e.english)) == 0) {
      ADD_FAILURE() << "no command carries: " << e.english;
    }
  }
}

TEST(Translation, EnglishModeLeavesTheParserAlone) {
  LangEnv env(std::nullopt);
  cli::consume_lang_flags({});
  const auto app = cli::make_app();
  const auto before = texts_of(*app);
  cli::translate_parser(*app);
  EXPECT_EQ(texts_of(*app), before);
}

TEST(Translation, KoreanWalkTranslatesOnceAndASecondRunChangesNothing) {
  LangEnv env("ko");
  cli::consume_lang_flags({});
  const auto app = cli::make_app();
  // A command under two names is one object: it is walked once.
  CLI::App* aliased = cli::add_command(*app, "aliased-test", "show this help, with worked examples");
  aliased->alias("aliased-test-2");
  aliased->add_option("--hidden", "the .zip to write");
  cli::suppress_help(*aliased->get_option("--hidden"));

  std::set<const CLI::App*> seen;
  cli::detail::walk(*app, seen);
  EXPECT_EQ(seen.count(aliased), 1u);
  EXPECT_EQ(app->get_description(), "생산 라인을 위한 머신비전 검사");
  EXPECT_EQ(cli::summary_of(*aliased), "이 도움말을 실제 예시와 함께 보여준다");
  EXPECT_EQ(cli::summary_of(*app->get_subcommand("vazud")), "자체 이상탐지 모델 학습 절차");
  // Summary and description are separate texts: the list of commands shows the short line, while
  // the command itself carries the whole guide page.
  EXPECT_EQ(app->get_subcommand("vazud")->get_description(), cli::korean_text::VAZUD_GUIDE);
  // The suppressed help stays suppressed and is not touched.
  const CLI::Option* hidden = aliased->get_option("--hidden");
  EXPECT_TRUE(cli::help_suppressed(*hidden));
  EXPECT_EQ(hidden->get_description(), "the .zip to write");
  EXPECT_EQ(app->help().find("--hidden"), std::string::npos);
  EXPECT_EQ(aliased->help().find("--hidden"), std::string::npos);

  // Taken after the first walk, so the comparison below covers every collected text and its order,
  // not only the few checked by hand above.
  const auto once = texts_of(*app);
  cli::translate_parser(*app);
  EXPECT_EQ(texts_of(*app), once);
}

}  // namespace
