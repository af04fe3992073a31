/*
 * Turns the Markdown pages of the script API reference into records: fenced code listings, and API
 * entries read from "###" headings and from list items on constants.md. readListings walks each
 * page line by line, tracking an open fence, a pending listing marker and the current "##"
 * section, and reports code that is unfenced or lacks a language. readReference skips fenced text,
 * hands each heading's one code span to readForm, which tries a chain of regexes and counts call
 * arguments through countArgs, and reads constant items through constantNames then constantValues.
 * Once every page is read, calls of a class name, or of a name that documented members or
 * operators belong to, become constructors. Pages are sorted by path, so findings come out in a
 * stable order.
 */
#include "script_api_docs.h"

#include <algorithm>
#include <fstream>
#include <regex>

namespace script_api {

namespace {

// kName accepts a dotted name such as "ItemsGround.create"; kIdentifier accepts one segment only,
// so operator forms take an undotted type name.
const char kName[] = R"([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*)";
const char kIdentifier[] = R"([A-Za-z_]\w*)";

// Only spaces and tabs are stripped; a string of blanks gives an empty string.
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The index of the bracket closing the one at `open`, or npos.
size_t closing(const std::string& s, size_t open) {
  // The three bracket kinds share one depth counter, so any closer lowers it: for "f(a[1])" with
  // open at 1 the depth runs 1, 2, 1, 0 and the result is 6.
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(' || s[i] == '[' || s[i] == '{') ++depth;
    if (s[i] == ')' || s[i] == ']' || s[i] == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::string::npos;
}

// Counts the arguments of an argument list: an item in square brackets (one
// argument or several) may be left out, an item `...` stands for any number.
// Each named argument's type ("int", "Vec3", "function(int a) f"'s
// "function(int a)") is appended to *types.
bool countArgs(const std::string& list, bool optional, int* required, int* optionals, bool* unbounded,
               std::vector<std::string>* types) {
  // Splits at commas outside brackets only, so "function(int a, int b) g" stays one item.
  std::vector<std::string> items;
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    // The position one past the end acts as a comma, so the last item is flushed like the others.
    const char c = i < list.size() ? list[i] : ',';
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    // A closer with no opener fails at once instead of letting the depth recover.
    if (depth < 0) return false;
    if (c == ',' && depth == 0) {
      items.push_back(trim(list.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (depth != 0) return false;
  // "" gives one empty item and means no arguments; an empty item anywhere else, as in "a,,b" or a
  // trailing comma, fails below.
  if (items.size() == 1 && items[0].empty()) return true;
  for (const std::string& item : items) {
    if (item.empty()) return false;
    // A bracketed item must be closed by its own last character, so "[int x] y" fails. Its inside
    // is counted with optional set, and nested brackets inherit that: "g, [int x, [int y]]" gives
    // 1 required and 2 optional.
    if (item.front() == '[') {
      if (closing(item, 0) != item.size() - 1) return false;
      if (!countArgs(item.substr(1, item.size() - 2), true, required, optionals, unbounded, types)) return false;
    } else if (item.size() >= 3 && item.compare(item.size() - 3, 3, "...") == 0) {
      *unbounded = true;
    } else {
      // Items ending in "..." were handled above, so they add neither a count nor a type.
      ++*(optional ? optionals : required);
      // The type is everything before the last blank: "function(int a) f" gives "function(int a)",
      // and a bare "int" is taken whole as its type.
      const size_t name = item.find_last_of(" \t");
      types->push_back(name == std::string::npos ? item : trim(item.substr(0, name)));
    }
  }
  return true;
}

// The class an operator or member entry belongs to.
std::string ownerOf(const DocEntry& e) {
  // The owner is the type name after an optional prefix word or unary minus: "typeof Vec3", "Vec3
  // -" and "-Vec3" all give "Vec3".
  if (e.kind == Kind::Operator) {
    std::smatch m;
    static const std::regex owner(std::string("^(?:typeof |clone |foreach |extends |-)?(") + kName + ")");
    return std::regex_search(e.name, m, owner) ? m[1].str() : std::string();
  }
  // A member's owner is everything before its last dot; undotted names and other kinds give an
  // empty string.
  if (e.kind == Kind::Function || e.kind == Kind::Property) {
    const auto dot = e.name.rfind('.');
    if (dot != std::string::npos) return e.name.substr(0, dot);
  }
  return {};
}

// A heading's text as its one code span; false when it holds more or none.
bool codeSpan(const std::string& text, std::string* span) {
  // The opening run of backticks sets the fence length, so "``a`b``" reads as the span "a`b". Text
  // that does not start with a backtick, or is made only of backticks, fails.
  const size_t ticks = text.find_first_not_of('`');
  if (ticks == 0 || ticks == std::string::npos) return false;
  const std::string fence(ticks, '`');
  const size_t end = text.find(fence, ticks);
  // Anything but blanks after the closing run, as in "`a` b", means the heading holds more than
  // its span.
  if (end == std::string::npos || trim(text.substr(end + ticks)) != "") return false;
  *span = trim(text.substr(ticks, end - ticks));
  return true;
}

// "- `A`, `B`: meaning": the names A and B, and the text after the colon in
// *meaning; false when the item starts with a code span but does not read so.
bool constantNames(const std::string& item, std::vector<std::string>* names, std::string* meaning) {
  // Each match consumes one quoted name followed by a comma or colon. For "`A`, `B`: 1 to 2,
  // modes" the names are A and B and the meaning is "1 to 2, modes".
  static const std::regex name(std::string("^`(") + kName + ")`\\s*([,:])\\s*");
  std::string rest = item;
  std::smatch m;
  // When the names stop before a colon, the result is false; names already appended stay in
  // *names.
  while (std::regex_search(rest, m, name)) {
    names->push_back(m[1].str());
    const bool last = m[2].str() == ":";
    rest = m.suffix().str();
    if (last) {
      *meaning = rest;
      return true;
    }
  }
  return false;
}

// The values a constant item's meaning starts with, one per name: "N" (one
// name), "N to M" (as many names, numbered on), "a bool, true|false", or
// "a bool ..." for one whose value the configuration sets. False when it
// starts with none of these.
bool constantValues(const std::string& meaning, size_t count, std::vector<std::string>* values) {
  // The lookahead makes a number end at a blank, comma, semicolon or the end of text, so "5px" is
  // not read as 5.
  static const std::regex number("^(-?[0-9]+)(?: to (-?[0-9]+))?(?=[ ,;]|$)");
  static const std::regex fixedBool("^a bool, (true|false)(?=[ ,;]|$)");
  static const std::regex anyBool("^a bool\\b");
  std::smatch m;
  if (std::regex_search(meaning, m, number)) {
    const long long first = std::stoll(m[1].str());
    const long long last = m[2].matched ? std::stoll(m[2].str()) : first;
    // A range needs exactly one number per name: "1 to 3" with three names gives "1", "2" and "3".
    // A reversed range such as "3 to 1" gives -1 and fails.
    if (last - first + 1 != static_cast<long long>(count)) return false;
    for (long long n = first; n <= last; ++n) values->push_back(std::to_string(n));
    return true;
  }
  // fixedBool is tried before anyBool, which would also match "a bool, true". Every name gets the
  // stated value.
  if (std::regex_search(meaning, m, fixedBool)) {
    values->assign(count, m[1].str());
    return true;
  }
  // The \b rejects "a boolean". Every name gets the marker "bool", which compare accepts against a
  // registered true or false.
  if (std::regex_search(meaning, anyBool)) {
    values->assign(count, "bool");
    return true;
  }
  return false;
}

}  // namespace

bool readForm(const std::string& form, const std::string& page, DocEntry* entry, bool* isEntry, std::string* why) {
  // The regexes are tried in order, so a call form is read before the property and operator forms.
  static const std::regex call(std::string("^(static )?(") + kName + ")\\(");
  static const std::regex property(std::string("^(") + kName + "):\\s*\\S");
  static const std::regex binary(std::string("^(") + kIdentifier + ") (\\+|-|\\*|/|%|<=>) \\S");
  static const std::regex prefixed(std::string("^(typeof |clone |foreach |extends |-)(") + kIdentifier +
                                   ")(\\s|$)");
  static const std::regex index(std::string("^") + kIdentifier + "\\[");
  *isEntry = true;
  // The outputs are reset, so a reused entry carries nothing over from the previous form.
  entry->minArgs = entry->maxArgs = 0;
  entry->argTypes.clear();
  entry->isStatic = false;
  std::smatch m;
  if (std::regex_search(form, m, call)) {
    // The match ends with the '(' itself, so its length minus one is that parenthesis's index.
    const size_t open = static_cast<size_t>(m.length(0)) - 1;
    const size_t close = closing(form, open);
    // After the closing parenthesis there is either nothing or "-> type": "getTime() -> table"
    // reads, "f(int a) float" does not.
    const std::string result = close == std::string::npos ? "" : trim(form.substr(close + 1));
    int required = 0, optionals = 0;
    bool unbounded = false;
    if (close == std::string::npos || (!result.empty() && result.rfind("-> ", 0) != 0) ||
        !countArgs(form.substr(open + 1, close - open - 1), false, &required, &optionals, &unbounded,
                   &entry->argTypes)) {
      *why = "cannot read the arguments or the result";
      return false;
    }
    entry->name = m[2].str();
    const bool isEvent = page == "events.md";
    // `static` is accepted only on a dotted name outside events.md, so "static f()" fails.
    if (m[1].matched && (isEvent || entry->name.find('.') == std::string::npos)) {
      *why = "`static` belongs to a class's method";
      return false;
    }
    entry->kind = isEvent ? Kind::Event : Kind::Function;
    entry->isStatic = m[1].matched;
    entry->minArgs = required;
    // -1 marks any `...` item: "setTimer(function f, int ms, int times, ...)" gives 3 to -1.
    entry->maxArgs = unbounded ? -1 : required + optionals;
    return true;
  }
  // On events.md only the call form counts, so a property or operator heading there is reported.
  if (page == "events.md") {
    *why = "an event is written `onName(type argument, ...)`";
    return false;
  }
  // A dotted name, a colon and something not blank: "Vec3.x: float". "Vec3.len" matches no form.
  if (std::regex_search(form, m, property)) {
    entry->kind = Kind::Property;
    entry->name = m[1].str();
  } else if (std::regex_search(form, m, binary)) {
    entry->kind = Kind::Operator;
    entry->name = m[1].str() + " " + m[2].str();
  } else if (std::regex_search(form, m, prefixed)) {
    entry->kind = Kind::Operator;
    entry->name = m[1].str() + m[2].str();
  } else if (std::regex_search(form, index)) {
    *isEntry = false;
  } else {
    *why = "reads as no entry form of docs/README.md";
    return false;
  }
  return true;
}

// Unlike readReference, README.md is included here.
Listings readListings(const std::filesystem::path& folder) {
  Listings out;
  std::vector<std::filesystem::path> pages;
  for (const auto& file : std::filesystem::directory_iterator(folder))
    if (file.path().extension() == ".md") pages.push_back(file.path());
  // directory_iterator order is unspecified; sorting fixes the order of listings and problems.
  std::sort(pages.begin(), pages.end());
  static const std::regex marker(R"(^<!-- listing: (\S+) -->\s*$)");
  static const std::regex section("^## +(.*)$");
  for (const auto& path : pages) {
    const std::string file = "docs/" + path.filename().string();
    std::ifstream in(path);
    std::string line, previous, source, heading;
    // Points into out.listings. It stays valid because a listing is only pushed while no fence is
    // open.
    Listing* open = nullptr;
    for (int number = 1; std::getline(in, line); ++number) {
      auto problem = [&](const std::string& what) {
        out.problems.push_back({file, number, file + ":" + std::to_string(number) + ": " + what});
      };
      std::smatch m;
      // Inside a fence every line is listing text until a line starting with ```; the closing
      // fence's info is not looked at.
      if (open) {
        if (line.rfind("```", 0) == 0) {
          open = nullptr;
        } else {
          open->text += line + "\n";
        }
      } else if (line.rfind("```", 0) == 0) {
        // The whole info string is kept, e.g. "squirrel fragment", which the callers compare as it
        // stands.
        const std::string info = trim(line.substr(3));
        if (info.empty()) problem("a listing's opening fence names its language (```squirrel)");
        // The listing takes the pending marker and the current section; the marker is cleared so
        // it applies to this fence only.
        out.listings.push_back({file, number, info, "", source, heading});
        open = &out.listings.back();
        source.clear();
      } else if (std::regex_match(line, m, marker)) {
        source = m[1].str();
      } else {
        // Any other line between a marker and its fence, even a blank one, is reported and drops
        // the marker.
        if (!source.empty()) problem("a listing marker stands right before its fence");
        source.clear();
        if (std::regex_match(line, m, section)) heading = trim(m[1].str());
        // An indented code block: four spaces after a blank line.
        if (previous.empty() && line.rfind("    ", 0) == 0 && trim(line) != "")
          problem("a listing is fenced (```squirrel), not indented: " + trim(line));
      }
      previous = trim(line);
    }
    // A fence still open at the end of the page is reported at its opening line; its listing stays
    // with the text read so far.
    if (open) out.problems.push_back({file, open->line, file + ":" + std::to_string(open->line) + ": a fence never closes"});
  }
  return out;
}

Reference readReference(const std::filesystem::path& folder, const std::set<std::string>& classes) {
  Reference ref;
  std::vector<std::filesystem::path> pages;
  for (const auto& file : std::filesystem::directory_iterator(folder))
    if (file.path().extension() == ".md" && file.path().filename() != "README.md") pages.push_back(file.path());
  std::sort(pages.begin(), pages.end());
  static const std::regex heading("^###\\s+(.*)$");
  static const std::regex listItem("^\\s*[-*+]\\s+(`.*)$");
  for (const auto& path : pages) {
    const std::string page = path.filename().string();
    const std::string file = "docs/" + page;
    std::ifstream in(path);
    std::string line;
    bool fenced = false;
    for (int number = 1; std::getline(in, line); ++number) {
      auto problem = [&](const std::string& what) {
        ref.problems.push_back({file, number, file + ":" + std::to_string(number) + ": " + what});
      };
      const std::string text = trim(line);
      // A line starting with ``` or ~~~ flips the state whichever of the two opened the fence. The
      // flip happens before the skip, so the opening line is skipped and the closing line is not.
      if (text.rfind("```", 0) == 0 || text.rfind("~~~", 0) == 0) fenced = !fenced;
      std::smatch m;
      if (fenced) continue;
      // "^###\s+" needs whitespace after three hashes, so only level-three headings are read.
      if (std::regex_match(line, m, heading)) {
        const std::string title = trim(m[1].str());
        // A heading that does not start with a backtick is prose and is skipped without a finding.
        if (title.empty() || title[0] != '`') continue;  // a heading of prose
        std::string form, why;
        DocEntry entry;
        entry.file = file;
        entry.line = number;
        bool isEntry = false;
        if (!codeSpan(title, &form)) {
          problem("an entry's heading holds its one code span and nothing else: " + title);
        } else if (!readForm(form, page, &entry, &isEntry, &why)) {
          problem("`" + form + "`: " + why);
        } else if (isEntry) {
          ref.entries.push_back(entry);
        }
      } else if (page == "constants.md" && std::regex_match(line, m, listItem)) {
        std::vector<std::string> names, values;
        std::string meaning;
        if (!constantNames(m[1].str(), &names, &meaning)) {
          problem("a constant is written \"- `NAME`, `OTHER`: value, meaning\": " + text);
          continue;
        }
        if (!constantValues(meaning, names.size(), &values)) {
          problem("a constant's meaning starts with its value (\"5\", \"1 to 3\" for three names, \"a bool, "
                  "true\"): " + text);
          continue;
        }
        // values holds one entry per name, since constantValues checks the count.
        for (size_t i = 0; i < names.size(); ++i) {
          // The aggregate fills file, line, kind and name in declaration order.
          DocEntry entry{file, number, Kind::Constant, names[i]};
          entry.value = values[i];
          ref.entries.push_back(entry);
        }
      }
    }
  }
  // Calls of a class's name are its constructors.
  std::set<std::string> owners = classes;
  // Owners are gathered after every page is read, so a documented "Vec3.x" makes a "Vec3(...)"
  // call a constructor whichever page holds it.
  for (const DocEntry& e : ref.entries) owners.insert(ownerOf(e));
  for (DocEntry& e : ref.entries)
    if (e.kind == Kind::Function && owners.count(e.name)) e.kind = Kind::Constructor;
  return ref;
}

}  // namespace script_api
