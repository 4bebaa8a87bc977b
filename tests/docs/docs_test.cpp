// The documentation against the program: every configuration key and command-line
// option it names is the program's own, every key of the program is documented, each
// key's text is written once (the manual page qorv_monitor.conf(5)) and repeated word
// for word in the sample configuration and the key reference, its default and bounds
// are the program's, and every link and source path it gives leads somewhere.
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service/status.h"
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

std::string collapsed(const std::string &text)
{
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!out.empty() && out.back() != ' ')
        out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The installed pages that a key's text cites, as the key reference names them.
std::string without_docs_dir(const std::string &text)
{
  return replaced(text, "@QORV_DOCS_DIR@/", "");
}

// The source of each key's text: the KEYS section of qorv_monitor.conf(5), one
// ".TP", ".BI Key= argument" and a paragraph of text with inline fonts only.
// The text as read: fonts dropped, roff's escapes resolved, blanks collapsed.
std::map<std::string, std::string> manual_key_texts()
{
  std::map<std::string, std::string> texts;
  std::istringstream lines(read_file(TOP + "/dist/qorv_monitor.conf.5.in"));
  bool in_keys = false;
  std::string key, previous;
  for (std::string l; std::getline(lines, l); previous = l) {
    if (l.rfind(".SH ", 0) == 0) {
      in_keys = l == ".SH KEYS";
      key.clear();
    } else if (!in_keys) {
      continue;
    } else if (l == ".TP") {
      key.clear();
    } else if (l.rfind(".BI ", 0) == 0 && l.find('=') != std::string::npos) {
      key = l.substr(4, l.find('=') - 4);
      EXPECT_EQ(previous, ".TP") << "qorv_monitor.conf(5): the entry of " << key << " does not begin with .TP";
      texts[key];
    } else if (!key.empty()) {
      EXPECT_NE(l.front(), '.') << "qorv_monitor.conf(5) has a request inside the text of " << key << ": " << l;
      for (const char *font : {"\\fB", "\\fI", "\\fR", "\\fP", "\\&"})
        l = replaced(l, font, "");
      l = replaced(replaced(l, "\\-", "-"), "\\e", "\\");
      texts[key] += l + "\n";
    }
  }
  for (auto &[k, text] : texts)
    text = without_docs_dir(collapsed(text));
  return texts;
}

// The last sentence of each key's text: "Default: <value>[ (<note>)][; <min> to <max>]."
struct key_default {
  std::string value;  // "none" when the key has none
  std::string note;
  bool bounded = false;
  long min = 0, max = 0;
};

bool parse_default(const std::string &text, key_default &d)
{
  static const std::regex sentence(R"((?:^|\. )Default: (.+?)(?: \(([^)]*)\))?(?:; (\d+) to (\d+))?\.$)");
  std::smatch m;
  if (!std::regex_search(text, m, sentence))
    return false;
  d.value = m[1];
  d.note = m[2];
  if (m[3].matched) {
    d.bounded = true;
    d.min = std::stol(m[3]);
    d.max = std::stol(m[4]);
  }
  return true;
}

// Loads a configuration as a start does, in a child (qo_load_config ends the
// process on a wrong value or a missing mandatory key), and lists the settings in
// force as -t does. True when the configuration was accepted.
bool load_in_child(const std::string &dir, const std::string &config, std::string *listing = nullptr,
                   const std::string &name = "")
{
  static int serial = 0;
  const std::string file = dir + "/" + (name.empty() ? "c" + std::to_string(++serial) : name) + ".conf";
  const std::string list = file + ".list";
  write_file(file, config);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (freopen("/dev/null", "w", stderr) == nullptr || freopen("/dev/null", "w", stdout) == nullptr)
      _exit(3);
    qo_load_config(file.c_str());
    FILE *out = fopen(list.c_str(), "w");
    if (out == nullptr)
      _exit(3);
    qo_print_settings(out);
    _exit(fclose(out) == 0 ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (ok && listing != nullptr)
    *listing = read_file(list);
  return ok;
}

// The defaults as the program lists them; "none" for a key it shows as not set.
std::map<std::string, std::string> program_defaults(const std::string &dir)
{
  std::string listing;
  EXPECT_TRUE(load_in_child(dir, "DBName=n\nDBUser=u\n", &listing, "minimal"));
  std::map<std::string, std::string> values;
  std::istringstream lines(listing);
  static const std::regex unset(R"(^# ([A-Za-z]+) is not set$)");
  std::smatch m;
  for (std::string l; std::getline(lines, l);) {
    if (std::regex_match(l, m, unset))
      values[m[1]] = "none";
    else if (l.find('=') != std::string::npos)
      values[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
  }
  return values;
}

// Defaults made from the configuration file's name without its extension: the
// listing of minimal.conf shows "minimal", and the sample configuration shows the
// value for its own name, qorv_monitor.conf.
const std::string FROM_FILE_NAME = "the configuration file's name without its extension";
const std::set<std::string> DEFAULT_FROM_FILE_NAME = {"QoName"};

// The text of a block of "# " comment lines, as one paragraph.
std::string comment_text(const std::vector<std::string> &lines)
{
  std::string text;
  for (const std::string &l : lines)
    text += l.substr(2) + "\n";
  return without_docs_dir(collapsed(text));
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  return lines;
}

// A markdown paragraph as read: code marks and link targets dropped.
std::string markdown_text(std::string text)
{
  static const std::regex link(R"(\[([^\]]*)\]\([^)]*\))");
  text = std::regex_replace(text, link, "$1");
  text.erase(std::remove(text.begin(), text.end(), '`'), text.end());
  return collapsed(text);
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
  for (const char *page : {"docs/configuration.md", "dist/qorv_monitor.conf.5.in", "dist/qorv_monitor.conf"}) {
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

  for (const char *page : {"docs/command-line.md", "dist/qorv_monitor.8.in"}) {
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

// Each key is described once, in qorv_monitor.conf(5); the sample configuration
// and the key reference repeat that text word for word, and its last sentence
// gives the default and bounds, which must be the program's own.
TEST(Docs, EachKeysTextIsWrittenOnceAndItsDefaultAndBoundsAreTheProgramsOwn)
{
  const std::map<std::string, std::string> manual = manual_key_texts();
  const std::set<std::string> keys = program_keys();
  std::set<std::string> described;
  for (const auto &[key, text] : manual)
    described.insert(key);
  ASSERT_EQ(described, keys) << "the keys of qorv_monitor.conf(5) are not those of the settings table";

  const std::string dir = make_temp_dir("docs-keys");
  const std::map<std::string, std::string> defaults = program_defaults(dir);
  const std::vector<std::string> sample = lines_of(read_file(TOP + "/dist/qorv_monitor.conf"));
  const std::vector<std::string> reference = lines_of(read_file(TOP + "/docs/configuration.md"));
  std::map<std::string, key_default> parsed;

  for (const auto &[key, text] : manual) {
    SCOPED_TRACE(key);
    key_default d;
    if (key != "Include") {
      ASSERT_TRUE(parse_default(text, d)) << "qorv_monitor.conf(5): the text of " << key
                                          << " does not end with \"Default: <value>[; <min> to <max>].\"";
      parsed[key] = d;

      // The default: the program's listing, or, for a number key whose 0 lies
      // outside its bounds, "none" (the key is then simply not used).
      std::string shown = defaults.count(key) ? defaults.at(key) : "?";
      if (DEFAULT_FROM_FILE_NAME.count(key) && shown == "minimal")
        shown = FROM_FILE_NAME;
      const bool number = !load_in_child(dir, "DBName=n\nDBUser=u\n" + key + "=x\n");
      if (d.note != "required") {  // a mandatory key is always given
        EXPECT_EQ(d.value, shown) << "the default in qorv_monitor.conf(5)";
      }

      // Mandatory: exactly the keys whose note says so.
      std::string others;
      for (const char *k : {"DBName", "DBUser"})
        if (key != k)
          others += std::string(k) + "=v\n";
      EXPECT_EQ(d.note == "required", !load_in_child(dir, others)) << "required or not";

      // Bounds: every number key has them, and they are the program's.
      EXPECT_EQ(d.bounded, number) << "bounds are given for number keys, and for them only";
      if (d.bounded && number) {
        const std::string base = "DBName=n\nDBUser=u\n" + key + "=";
        EXPECT_TRUE(load_in_child(dir, base + std::to_string(d.min) + "\n")) << "the lower bound " << d.min;
        EXPECT_TRUE(load_in_child(dir, base + std::to_string(d.max) + "\n")) << "the upper bound " << d.max;
        EXPECT_FALSE(load_in_child(dir, base + std::to_string(d.max + 1) + "\n")) << "above the bounds";
        if (d.min > 0) {
          EXPECT_FALSE(load_in_child(dir, base + std::to_string(d.min - 1) + "\n")) << "below the bounds";
        }
      }

      // The sample configuration: the text as the comment above "# Key=<default>".
      size_t at = 0;
      while (at < sample.size() && sample[at].rfind("# " + key + "=", 0) != 0 && sample[at].rfind(key + "=", 0) != 0)
        at++;
      ASSERT_LT(at, sample.size()) << "dist/qorv_monitor.conf has no line \"# " << key << "=\"";
      const std::string sample_default = DEFAULT_FROM_FILE_NAME.count(key) ? "qorv_monitor"
                                         : d.value == "none"             ? ""
                                                                         : d.value;
      EXPECT_EQ(sample[at], "# " + key + "=" + sample_default)
          << "dist/qorv_monitor.conf: the first line of " << key << " must show its default";
      size_t from = at;
      while (from > 0 && sample[from - 1].rfind("# ", 0) == 0)
        from--;
      EXPECT_EQ(comment_text({sample.begin() + from, sample.begin() + at}), text)
          << "dist/qorv_monitor.conf: the comment above \"# " << key << "=\" must be the text of qorv_monitor.conf(5)";
    }

    // The key reference: the first paragraph under the key's heading.
    size_t at = 0;
    while (at < reference.size() && reference[at] != "### `" + key + "`")
      at++;
    ASSERT_LT(at, reference.size()) << "docs/configuration.md has no heading ### `" << key << "`";
    std::string paragraph;
    for (at += 2; at < reference.size() && !reference[at].empty(); at++)
      paragraph += reference[at] + "\n";
    EXPECT_EQ(markdown_text(paragraph), text)
        << "docs/configuration.md: the paragraph under ### `" << key << "` must be the text of qorv_monitor.conf(5)";
  }

  // The sample's own rule: every line "# Key=value" shows the default; examples are indented further.
  static const std::regex shown(R"(^# ([A-Za-z]+)=(.*)$)");
  std::smatch m;
  for (const std::string &l : sample)
    if (std::regex_match(l, m, shown) && parsed.count(m[1])) {
      const key_default &d = parsed.at(m[1]);
      if (DEFAULT_FROM_FILE_NAME.count(m[1]))
        continue;  // checked above
      EXPECT_EQ(std::string(m[2]), d.value == "none" ? "" : d.value)
          << "dist/qorv_monitor.conf shows " << l << " as if it were the default";
    }
  remove_tree(dir);
}

}  // namespace

namespace {

// The settings lines of -t's output: from the heading to the first line that is not a setting.
std::string listing_of_check(const std::string &out)
{
  static const std::regex setting(R"(^(?:# [A-Za-z]+ is not set|[A-Za-z]+=.*)$)");
  std::string listing;
  bool in = false;
  for (const std::string &l : lines_of(out)) {
    if (!in) {
      in = l.rfind("# Settings in force", 0) == 0;
    } else if (std::regex_match(l, setting)) {
      listing += l + "\n";
    } else {
      break;
    }
  }
  return listing;
}

// What -t lists is a configuration the program accepts, and read back it gives the
// same settings: the defaults it shows are those it uses.
TEST(Docs, TheConfigurationChecksListingIsAConfigurationTheProgramAccepts)
{
  const std::string dir = make_temp_dir("docs-listing");
  const std::vector<std::string> configurations = {"DBName=n\nDBUser=u\n",
                                                   "DBName=n\nDBUser=u\nDBPort=\nDBSchema=\nQoSenderRetryTime=60\n"};
  for (const std::string &given : configurations) {
    SCOPED_TRACE(given);
    write_file(dir + "/given.conf", "DBHost=" + dir + "/no-server\n" + given);
    const run_result r = run_program({QORV_BINARY, "-t", "-c", dir + "/given.conf"}, 60);
    const std::string listing = listing_of_check(r.out);
    ASSERT_GT(lines_of(listing).size(), 20u) << r.out << r.err;
    EXPECT_NE(listing.find("\nQoExecutionUser=merlon\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\n# DBPort is not set\n"), std::string::npos) << listing;
    std::string again;
    ASSERT_TRUE(load_in_child(dir, listing, &again, "again")) << "the listing is refused:\n" << listing;
    EXPECT_EQ(again, listing) << "the listing read back gives other settings";
  }
  remove_tree(dir);
}

// The sample's convention: each "# Key=value" line, and each example under it, may be
// uncommented as it stands.
TEST(Docs, EveryKeyLineOfTheSampleIsAcceptedUncommented)
{
  const std::set<std::string> keys = program_keys();
  const std::string dir = make_temp_dir("docs-sample");
  static const std::regex shown(R"(^#( +)([A-Za-z]+)=(.*)$)");
  std::smatch m;
  int lines = 0;
  for (const std::string &l : lines_of(read_file(TOP + "/dist/qorv_monitor.conf"))) {
    if (!std::regex_match(l, m, shown) || !keys.count(m[2]) || m[2] == "Include")
      continue;
    lines++;
    const std::string line = std::string(m[2]) + "=" + std::string(m[3]);
    EXPECT_TRUE(load_in_child(dir, "DBName=n\nDBUser=u\n" + line + "\n")) << "refused when uncommented: " << l;
  }
  EXPECT_GT(lines, 30) << "the sample's key lines were not found";
  remove_tree(dir);
}

// Every series the status file writes is named in the manual page and the monitoring page.
// The file is written with every optional feature on (the Alertmanager client, the
// follow-up, a group), so that every family of src/service/status.cpp is in it.
TEST(Docs, EveryMetricOfTheStatusFileIsDocumented)
{
  const std::string dir = make_temp_dir("docs-status");
  const std::string file = dir + "/status.prom";
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    unsetenv("NOTIFY_SOCKET");
    CONFIG_QO_NAME = strdup("docs");
    // Writing the file asks no Alertmanager; nothing listens on port 9 of loopback.
    CONFIG_ALERTMANAGER_URL = strdup("http://127.0.0.1:9");
    CONFIG_FOLLOW_UP_TIME = 60;
    qo_status_group("g", 1);  // the group's series are written inside a group only
    qo_status_group_foreign(0);
    qo_status_start(file.c_str());
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The series written: the names of the samples.
  std::set<std::string> metrics;
  for (const std::string &l : lines_of(read_file(file)))
    if (!l.empty() && l[0] != '#')
      metrics.insert(l.substr(0, l.find_first_of("{ ")));
  ASSERT_GT(metrics.size(), 20u) << "the status file was not written";

  // Every family the source can write is in this file: one that a feature left out
  // here would go unchecked below.
  const std::string source = read_file(TOP + "/src/service/status.cpp");
  static const std::regex name(R"re("(qorv_monitor_[a-z_]+)")re");
  int families = 0;
  for (std::sregex_iterator it(source.begin(), source.end(), name), end; it != end; ++it, ++families)
    EXPECT_TRUE(metrics.count((*it)[1])) << "the status file of this run has no series " << (*it)[1]
                                         << ": turn on what writes it";
  EXPECT_GT(families, 30) << "the families of src/service/status.cpp were not found";
  for (const char *feature : {"qorv_monitor_alertmanager_", "qorv_monitor_group_", "qorv_monitor_quiet_",
                              "qorv_monitor_outbox_", "qorv_monitor_followed_", "qorv_monitor_standby_"}) {
    EXPECT_TRUE(std::any_of(metrics.begin(), metrics.end(),
                            [&](const std::string &m) { return m.rfind(feature, 0) == 0; }))
        << "no series " << feature << "* written";
  }

  for (const char *page : {"dist/qorv_monitor.8.in", "docs/monitoring.md"}) {
    const std::string text = replaced(read_file(TOP + "/" + page), "\\_", "_");
    for (const std::string &metric : metrics) {
      const std::regex word("(^|[^a-z_])" + metric + "([^a-z_]|$)");
      EXPECT_TRUE(std::regex_search(text, word)) << page << " does not name the metric " << metric;
    }
  }
  remove_tree(dir);
}

// Every module of src/ (a header of a layer's folder) is named in the layer map of
// docs/development.md: on its layer's line of the diagram and in its folder's row
// of the table below it.
TEST(Docs, EveryModuleIsInTheLayerMap)
{
  std::map<std::string, std::string> diagram, table;  // "src/<layer>/" -> its line, its row
  static const std::regex drawn(R"(^  [a-z]+ +(src/[a-z]+/) +(.*)$)");
  static const std::regex row(R"(^\| `(src/[a-z]+/)` \|(.*)\|$)");
  std::smatch m;
  for (const std::string &l : lines_of(read_file(TOP + "/docs/development.md"))) {
    if (std::regex_match(l, m, drawn))
      diagram[m[1]] = m[2];
    else if (std::regex_match(l, m, row))
      table[m[1]] = m[2];
  }
  int modules = 0;
  for (const auto &layer : fs::directory_iterator(TOP + "/src")) {
    if (!layer.is_directory())
      continue;
    const std::string folder = "src/" + layer.path().filename().string() + "/";
    for (const auto &header : fs::directory_iterator(layer.path())) {
      if (header.path().extension() != ".h")
        continue;
      modules++;
      const std::string module = header.path().stem().string();
      const std::regex listed("(^|[ ,])" + module + "( \\(|,|$)");
      EXPECT_TRUE(diagram.count(folder) && std::regex_search(diagram[folder], listed))
          << "the layer diagram of docs/development.md does not list the module " << folder << module;
      EXPECT_TRUE(table.count(folder) && table[folder].find("`" + module + "`") != std::string::npos)
          << "the row of " << folder << " in docs/development.md does not name the module `" << module << "`";
    }
  }
  EXPECT_GT(modules, 20) << "the modules of src/ were not found";
}

// The install as the build does it, into a staging directory: every file, below stage.
std::vector<std::string> staged_install(const std::string &stage)
{
  for (const char *sub : {"src", "dist"}) {
    const run_result r = run_program(
        {QORV_CMAKE_COMMAND, "-P", std::string(QORV_BUILD_DIR) + "/" + sub + "/cmake_install.cmake"}, 120,
        {"DESTDIR=" + stage});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  std::vector<std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(stage))
    if (entry.is_regular_file())
      files.push_back(entry.path().string());
  return files;
}

// Every installed file is named in the table of installed files (docs/install.md):
// by its path, a pattern, or its name in a row that lists several.
TEST(Docs, EveryInstalledFileIsInTheInstalledFilesTable)
{
  const std::string stage = make_temp_dir("docs-install");
  const std::vector<std::string> files = staged_install(stage);
  ASSERT_GT(files.size(), 10u);

  std::vector<std::string> patterns;
  static const std::regex code("`([^`]+)`");
  for (const std::string &l : lines_of(read_file(TOP + "/docs/install.md"))) {
    if (l.rfind("| ", 0) != 0)
      continue;
    const std::string cell = l.substr(l.rfind(" | ") + 3);
    for (std::sregex_iterator it(cell.begin(), cell.end(), code), end; it != end; ++it) {
      std::string named = (*it)[1];
      for (const char *root : {"/usr/", "/etc/", "/"})
        if (named.rfind(root, 0) == 0) {
          named = named.substr(std::string(root).size());
          break;
        }
      patterns.push_back("*/" + named);
    }
  }
  for (const std::string &file : files) {
    const bool named = std::any_of(patterns.begin(), patterns.end(),
                                   [&](const std::string &p) { return fnmatch(p.c_str(), file.c_str(), 0) == 0; });
    EXPECT_TRUE(named) << "docs/install.md does not name the installed file " << file.substr(stage.size());
  }
  remove_tree(stage);
}

// The pages that installed files (manual pages, the sample, the units, the scripts)
// cite are named by a path where they are installed.
TEST(Docs, EveryPageAnInstalledFileCitesIsThereByThePathItGives)
{
  const std::string stage = make_temp_dir("docs-cited");
  int cited = 0;
  static const std::regex page(R"(([^\s"'(]*)docs/([A-Za-z0-9_.-]+\.md))");
  for (const std::string &file : staged_install(stage)) {
    if (file.find("/share/doc/") != std::string::npos)
      continue;  // the documentation's own links are relative
    std::string text = read_file(file);
    if (text.find('\0') != std::string::npos)
      continue;  // the program
    for (const char *font : {"\\fB", "\\fI", "\\fR", "\\fP", "\\&"})
      text = replaced(text, font, "");
    text = replaced(text, "\\-", "-");
    for (std::sregex_iterator it(text.begin(), text.end(), page), end; it != end; ++it) {
      cited++;
      const std::string path = (*it)[0];
      EXPECT_TRUE(path.front() == '/' && fs::exists(stage + path))
          << file.substr(stage.size()) << " cites " << path << ", which is not installed there";
    }
  }
  EXPECT_GT(cited, 3) << "no installed file cites a page";
  remove_tree(stage);
}

}  // namespace
