// The documentation against the program: every configuration key and command-line
// option it names is the program's own, every key of the program is documented, and
// every link and source path it gives leads somewhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

const std::string TOP = QORV_SOURCE_DIR;

// The pages an operator or a developer reads.
std::vector<std::string> markdown_pages()
{
  std::vector<std::string> pages = {"README.md"};
  for (const auto &entry : fs::directory_iterator(TOP + "/docs"))
    if (entry.path().extension() == ".md")
      pages.push_back("docs/" + entry.path().filename().string());
  return pages;
}

const std::vector<std::string> MAN_PAGES = {"dist/qorv_monitor.8.in", "dist/qorv_monitor.conf.5.in"};

// Key names the documentation shows on purpose as what the program does not know.
const std::set<std::string> WRONG_ON_PURPOSE = {"QoMonitorIntreval"};

// The keys of the settings table, as the configuration check lists them.
std::set<std::string> program_keys()
{
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  qo_print_settings(out);
  fclose(out);
  std::set<std::string> keys = {"Include"};  // read by the file reader itself
  std::istringstream lines(std::string(text, size));
  free(text);
  static const std::regex line(R"(^(?:# )?([A-Za-z]+)(?:=| is not set))");
  std::smatch m;
  for (std::string l; std::getline(lines, l);)
    if (std::regex_search(l, m, line))
      keys.insert(m[1]);
  return keys;
}

// The long and short options that the built program's help lists.
std::set<std::string> program_options()
{
  const run_result r = run_program({QORV_BINARY, "--help"});
  std::set<std::string> options;
  static const std::regex option(R"((^|\s)(--?[A-Za-z][-A-Za-z]*))");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), option), end; it != end; ++it)
    options.insert((*it)[2]);
  return options;
}

// Words that look like configuration keys: the prefixes of the monitor's keys.
std::set<std::string> key_like_words(const std::string &text)
{
  static const std::regex word(R"(\b((?:DB|Qo|Log|Debug)[A-Z][A-Za-z]*|DebugLevel|LogType|Include)(?==|\b))");
  std::set<std::string> words;
  for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it)
    words.insert((*it)[1]);
  return words;
}

// The options given to qorv_monitor in the text's command lines and option tables.
std::set<std::string> options_used(const std::string &text)
{
  std::set<std::string> used;
  static const std::regex call(R"(qorv_monitor((?: +(?:\\?-[^ `|\n]*|<[^>]*>|'[^']*'|[^ `|\n-][^ `|\n]*))*))");
  static const std::regex row(R"(^\| `((?:-[A-Za-z][ `]|--)[^|]*)\|)");
  static const std::regex option(R"((^|[\s`,(\[])(--?[A-Za-z][-A-Za-z]*))");
  auto collect = [&](std::string words) {
    words.erase(std::remove(words.begin(), words.end(), '\\'), words.end());  // roff's \-
    for (std::sregex_iterator it(words.begin(), words.end(), option), end; it != end; ++it) {
      const std::string o = (*it)[2];
      if (o.rfind("--", 0) == 0)
        used.insert(o);
      else
        for (size_t i = 1; i < o.size(); ++i)  // grouped letters: -fh
          used.insert(std::string("-") + o[i]);
    }
  };
  std::istringstream lines(text);
  bool man_options = false;  // a manual page's SYNOPSIS and OPTIONS are all about its options
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind(".SH ", 0) == 0)
      man_options = l == ".SH SYNOPSIS" || l == ".SH OPTIONS";
    else if (man_options)
      collect(l);
    std::smatch m;
    if (std::regex_search(l, m, row))
      collect(m[1]);
    for (std::sregex_iterator it(l.begin(), l.end(), call), end; it != end; ++it)
      collect((*it)[1]);
  }
  return used;
}

// GitHub's anchor of a heading: lower case, punctuation dropped, blanks as dashes.
std::string anchor_of(const std::string &heading)
{
  std::string a;
  for (char c : heading) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
      a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (c == ' ')
      a += '-';
  }
  return a;
}

std::set<std::string> anchors_of(const std::string &page)
{
  std::set<std::string> anchors;
  std::istringstream lines(read_file(TOP + "/" + page));
  bool fenced = false;
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("```", 0) == 0)
      fenced = !fenced;
    else if (!fenced && l.rfind("#", 0) == 0)
      anchors.insert(anchor_of(l.substr(l.find_first_not_of('#') + 1)));
  }
  return anchors;
}

TEST(Docs, KeysNamedAreTheProgramsAndEveryKeyIsDocumented)
{
  const std::set<std::string> keys = program_keys();
  ASSERT_GT(keys.size(), 20u) << "the settings table was not read";

  std::vector<std::string> pages = markdown_pages();
  pages.insert(pages.end(), MAN_PAGES.begin(), MAN_PAGES.end());
  pages.push_back("dist/qorv_monitor.conf");
  for (const std::string &page : pages)
    for (const std::string &word : key_like_words(read_file(TOP + "/" + page)))
      if (!WRONG_ON_PURPOSE.count(word)) {
        EXPECT_TRUE(keys.count(word)) << page << " names the key " << word << ", which the program does not know";
      }

  // Where an operator looks a key up.
  for (const char *page : {"docs/operating.md", "dist/qorv_monitor.conf.5.in", "dist/qorv_monitor.conf"}) {
    const std::set<std::string> named = key_like_words(read_file(TOP + "/" + page));
    for (const std::string &key : keys)
      EXPECT_TRUE(named.count(key)) << page << " does not document the key " << key;
  }
}

TEST(Docs, OptionsNamedAreTheProgramsAndEveryOptionIsDocumented)
{
  const std::set<std::string> options = program_options();
  ASSERT_TRUE(options.count("--once") && options.count("-c")) << "the help was not read";

  std::vector<std::string> pages = markdown_pages();
  pages.insert(pages.end(), MAN_PAGES.begin(), MAN_PAGES.end());
  for (const std::string &page : pages)
    for (const std::string &o : options_used(read_file(TOP + "/" + page)))
      EXPECT_TRUE(options.count(o)) << page << " gives qorv_monitor the option " << o << ", which it does not have";

  for (const char *page : {"docs/operating.md", "dist/qorv_monitor.8.in"}) {
    const std::set<std::string> used = options_used(read_file(TOP + "/" + page));
    for (const std::string &o : options)
      EXPECT_TRUE(used.count(o)) << page << " does not document the option " << o;
  }
}

TEST(Docs, LinksAndSourcePathsLeadSomewhere)
{
  static const std::regex link(R"(\]\(([^)#\s]*)(?:#([^)\s]*))?\))");
  static const std::regex path(R"(`((?:scripts|schema|dist|tests|src|bench|docs|fuzz)/[^`<>*\s]*)`)");
  for (const std::string &page : markdown_pages()) {
    const std::string text = read_file(TOP + "/" + page);
    const fs::path dir = fs::path(page).parent_path();
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      const std::string target = (*it)[1];
      if (target.find("://") != std::string::npos)
        continue;
      const std::string file = target.empty() ? page : (dir / target).lexically_normal().string();
      EXPECT_TRUE(fs::exists(TOP + "/" + file)) << page << " links to " << target << ", which does not exist";
      if ((*it)[2].matched && fs::is_regular_file(TOP + "/" + file)) {
        EXPECT_TRUE(anchors_of(file).count((*it)[2])) << page << " links to " << file << "#" << (*it)[2]
                                                       << ", a heading that page does not have";
      }
    }
    for (std::sregex_iterator it(text.begin(), text.end(), path), end; it != end; ++it) {
      std::string p = (*it)[1];
      if (p.find('.') == std::string::npos && p.back() != '/')
        continue;  // a word such as "src/db", read as a path only with a name or a final slash
      EXPECT_TRUE(fs::exists(TOP + "/" + p)) << page << " names " << p << ", which the sources do not have";
    }
  }
}

}  // namespace
