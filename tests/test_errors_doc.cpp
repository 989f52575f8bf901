// docs/errors.md against the codes table (services/qb_codes.h): one entry per code, in
// table order, each with the table's message and its three parts (meaning, usual cause,
// what to do), and no code named anywhere on the page that the table does not hold.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qb_codes.h"

namespace {

struct row {
  std::string code, text;
};

const std::vector<row> &table() {
  static const std::vector<row> rows = {
#define DOC_ROW(name, types, text) {QB_CODE_PREFIX #name, text},
      QB_REPORT_CODES(DOC_ROW)
#undef DOC_ROW
  };
  return rows;
}

struct entry {
  std::string code;
  int line = 0;
  std::string message; // between the backticks of its "Message:" line
  std::string body;    // every line up to the next heading
};

// The entries of the page: each "### CODE" heading up to the next heading of any level.
std::vector<entry> read_entries(const std::string &page) {
  std::vector<entry> out;
  std::istringstream in(page);
  std::string line;
  int n = 0;
  bool open = false;
  const std::string head = "### ", lead = "Message: `";
  while (std::getline(in, line)) {
    ++n;
    if (line.rfind('#', 0) == 0) {
      open = line.rfind(head, 0) == 0;
      if (open) out.push_back(entry{line.substr(head.size()), n, "", ""});
      continue;
    }
    if (!open) continue;
    entry &e = out.back();
    if (e.message.empty() && line.rfind(lead, 0) == 0) {
      const size_t close = line.find('`', lead.size());
      if (close != std::string::npos) e.message = line.substr(lead.size(), close - lead.size());
    }
    e.body += line + "\n";
  }
  return out;
}

std::string page() {
  std::ifstream f(std::string(QUARB_SOURCE_DIR) + "/docs/errors.md", std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ErrorsDoc, EveryCodeHasItsEntryInTableOrder) {
  const std::string text = page();
  ASSERT_FALSE(text.empty()) << "docs/errors.md cannot be read";
  const std::vector<entry> entries = read_entries(text);
  std::vector<std::string> want, got;
  for (const row &r : table())
    want.push_back(r.code);
  for (const entry &e : entries)
    got.push_back(e.code);
  EXPECT_EQ(got, want)
      << "docs/errors.md: one '### CODE' entry per row of QB_REPORT_CODES, in its order";
}

TEST(ErrorsDoc, EntriesGiveTheTablesMessageAndTheirThreeParts) {
  for (const entry &e : read_entries(page())) {
    SCOPED_TRACE("docs/errors.md:" + std::to_string(e.line) + ": " + e.code);
    bool found = false;
    for (const row &r : table())
      if (r.code == e.code) {
        found = true;
        EXPECT_EQ(e.message, r.text) << "the Message line is not the table's text";
      }
    EXPECT_TRUE(found) << "the entry names no code of the table";
    for (const char *part : {"- **Meaning.**", "- **Usual cause.**", "- **What to do.**"})
      EXPECT_NE(e.body.find(part), std::string::npos) << "no '" << part << "'";
  }
}

TEST(ErrorsDoc, EveryCodeThePageNamesIsInTheTable) {
  std::set<std::string> known;
  for (const row &r : table())
    known.insert(r.code);
  const std::string text = page();
  const std::regex code("E_QUARB_[A-Z0-9_]*[A-Z0-9]");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator();
       ++it)
    EXPECT_TRUE(known.count(it->str()) == 1)
        << "docs/errors.md names " << it->str() << ", which is no code";
}

} // namespace
