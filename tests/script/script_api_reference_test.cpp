// The script API reference in docs/ holds every name the server registers,
// no name it does not, and each callable's argument counts as registered.
// SCRIPT_API_DOCS=<folder> reads another folder's pages; SCRIPT_API_INVENTORY=
// <file> writes every registered name there, one a line, and
// SCRIPT_API_MISMATCHES=<file> the mismatches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "script_api_docs.h"
#include "script_api_walker.h"

namespace script_api {
namespace {

// Gives the "docs/page.md:12: " prefix that the findings start with.
std::string where(const DocEntry& e) { return e.file + ":" + std::to_string(e.line) + ": "; }

// (2, -1) gives "at least 2", (1, 1) gives "1", (2, 3) gives "2 to 3".
std::string countsText(int min, int max) {
  if (max < 0) return "at least " + std::to_string(min);
  if (min == max) return std::to_string(min);
  return std::to_string(min) + " to " + std::to_string(max);
}

// The documented forms of one callable against its registered counts.
void compareCounts(const ApiName& api, const std::vector<const DocEntry*>& forms, std::vector<Finding>& out) {
  const std::string registered = ", registered " + api.args.text();
  const std::string title = std::string(kindName(api.kind)) + " " + api.name + ": ";
  auto report = [&](const DocEntry& e, const std::string& what) {
    out.push_back({e.file, e.line, where(e) + title + what + registered});
  };
  // n is the smallest registered count, or 0 when the set is empty.
  const int n = api.args.counts.empty() ? 0 : *api.args.counts.begin();
  switch (api.args.rule) {
    case ArgCounts::Rule::Unchecked: break;
    // Every form must be exactly n, so a form with an optional argument fails against an exact
    // count.
    case ArgCounts::Rule::Exact:
      for (const DocEntry* e : forms)
        if (e->minArgs != n || e->maxArgs != n) report(*e, "documented " + countsText(e->minArgs, e->maxArgs));
      break;
    case ArgCounts::Rule::AtLeast: {
      // forms is never empty, since compare only passes groups that received an entry. Only the
      // form with the smallest minimum is checked.
      const DocEntry* least = *std::min_element(
          forms.begin(), forms.end(), [](const DocEntry* a, const DocEntry* b) { return a->minArgs < b->minArgs; });
      if (least->minArgs != n) report(*least, "documented at least " + std::to_string(least->minArgs));
      break;
    }
    case ArgCounts::Rule::OneOf: {
      std::set<int> documented;
      bool unbounded = false;
      for (const DocEntry* e : forms) {
        unbounded = unbounded || e->maxArgs < 0;
        // Collects every count any form allows: forms (1, 3) and (0, 0) give {0, 1, 2, 3}. For max
        // -1 the loop takes only the minimum, and the unbounded flag then forces a finding.
        for (int k = e->minArgs; k <= std::max(e->minArgs, e->maxArgs); ++k) documented.insert(k);
      }
      if (unbounded || documented != api.args.counts) {
        std::string text = unbounded ? "documented any number" : ArgCounts{ArgCounts::Rule::OneOf, documented}.text();
        // The finding goes to the first form of the group.
        report(*forms.front(), "documented " + text);
      }
      break;
    }
  }
}

std::vector<Finding> compare(const std::vector<ApiName>& api, const Reference& ref) {
  // The problems found while reading the pages come first, unsorted until the end.
  std::vector<Finding> out = ref.problems;
  // Grouping by kind and name puts overloaded forms of one callable together.
  std::map<std::pair<Kind, std::string>, std::vector<const DocEntry*>> documented;
  // emplace keeps the first kind seen for a name; these maps only add "documented as" or
  // "registered as" hints.
  std::map<std::string, Kind> documentedNames, registeredNames;
  for (const DocEntry& e : ref.entries) {
    documented[{e.kind, e.name}].push_back(&e);
    documentedNames.emplace(e.name, e.kind);
  }
  for (const ApiName& a : api) registeredNames.emplace(a.name, a.kind);
  for (const ApiName& a : api) {
    auto it = documented.find({a.kind, a.name});
    if (it == documented.end()) {
      std::string text = std::string("no entry: ") + kindName(a.kind) + " " + a.name;
      if (a.kind == Kind::Function || a.kind == Kind::Constructor) text += " (args " + a.args.text() + ")";
      if (auto other = documentedNames.find(a.name); other != documentedNames.end())
        text += std::string(" (documented as a ") + kindName(other->second) + ")";
      out.push_back({"", 0, text});
    } else if (a.kind == Kind::Function || a.kind == Kind::Constructor) {
      compareCounts(a, it->second, out);
    } else if (a.kind == Kind::Constant) {
      for (const DocEntry* e : it->second) {
        // The "bool" marker matches a registered "true" or "false"; any other value must equal
        // detail exactly.
        const bool anyBool = e->value == "bool" && (a.detail == "true" || a.detail == "false");
        if (!anyBool && e->value != a.detail)
          out.push_back({e->file, e->line,
                         where(*e) + "constant " + a.name + ": documented " + e->value + ", registered " + a.detail});
      }
    }
  }
  for (const DocEntry& e : ref.entries) {
    // An entry needs a registered name of the same kind and name; one found under another kind
    // gets the hint below.
    if (std::any_of(api.begin(), api.end(), [&](const ApiName& a) { return a.kind == e.kind && a.name == e.name; }))
      continue;
    std::string text = where(e) + kindName(e.kind) + " " + e.name + ": not registered";
    if (auto other = registeredNames.find(e.name); other != registeredNames.end())
      text += std::string(" (registered as a ") + kindName(other->second) + ")";
    out.push_back({e.file, e.line, text});
  }
  // file.empty() leads the tuple, so findings with a file come before the nameless ones; ties fall
  // to file, line and then text.
  std::sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    // Entries of the pages first, by page and line; then names without entry.
    return std::make_tuple(a.file.empty(), a.file, a.line, a.text) <
           std::make_tuple(b.file.empty(), b.file, b.line, b.text);
  });
  return out;
}

// A script value of a documented argument type.
std::string valueOf(const std::string& type) {
  // Only the first alternative of a union counts: "int|string" gives "0".
  const std::string first = type.substr(0, type.find('|'));
  // Any function type, "function(int a)" included, gets a function literal.
  if (first.rfind("function", 0) == 0) return "function(...) {}";
  static const std::map<std::string, std::string> values = {
      {"int", "0"},   {"number", "0"},       {"float", "0.0"}, {"bool", "false"}, {"string", "\"\""},
      {"table", "{}"}, {"array", "[]"},       {"null", "null"}, {"any", "null"},   {"class", "NpcAction"},
      {"file", "file(\"/dev/null\", \"rb\")"}};
  const auto it = values.find(first);
  // An unknown type such as "Vec3" gives a constructor call, "Vec3()".
  return it != values.end() ? it->second : first + "()";
}

// What a call of `name` is made on: the table or class that holds it, an
// instance for a class's method, a value of its type for a default delegate's.
std::string calleeOf(const DocEntry& e, const std::set<std::string>& classes) {
  const auto dot = e.name.rfind('.');
  // An undotted name is called as it stands.
  if (dot == std::string::npos) return e.name;
  // member keeps its dot (".len"), so it appends directly to the callee.
  const std::string owner = e.name.substr(0, dot), member = e.name.substr(dot);
  static const std::map<std::string, std::string> delegates = {
      {"table", "{}"}, {"array", "[]"}, {"string", "\"\""}, {"number", "0"}, {"function", "(function() {})"}};
  // A default delegate's method is called on a literal: "string.len" gives "\"\".len".
  if (const auto it = delegates.find(owner); it != delegates.end()) return it->second + member;
  // A non-static method of a registered class is called on a fresh instance, "Vec3().len"; static
  // ones and table members are called by full name.
  if (classes.count(owner) && !e.isStatic) return owner + "()" + member;
  return e.name;
}

// A registered minimum takes more arguments than a documented maximum unless
// the function refuses them itself: every callable registered "at least n"
// whose forms all have a maximum is called with one argument more than the
// largest, each of a documented type, and must fail with "wrong number of
// parameters".
std::vector<Finding> compareMaxima(const std::vector<ApiName>& api, const Reference& ref,
                                   const std::set<std::string>& classes) {
  std::vector<const DocEntry*> longest;
  std::vector<const ApiName*> registered;
  for (const ApiName& a : api) {
    // Only functions registered "at least n" are checked; other rules already fix their maximum.
    if (a.kind != Kind::Function || a.args.rule != ArgCounts::Rule::AtLeast) continue;
    const DocEntry* most = nullptr;
    bool bounded = true;
    for (const DocEntry& e : ref.entries) {
      if (e.kind != a.kind || e.name != a.name) continue;
      // One form with `...` exempts the function, since it documents no maximum.
      bounded = bounded && e.maxArgs >= 0;
      // The form with the largest maximum is called.
      if (!most || e.maxArgs > most->maxArgs) most = &e;
    }
    if (most && bounded) {
      longest.push_back(most);
      registered.push_back(&a);
    }
  }
  std::vector<std::string> calls;
  for (const DocEntry* e : longest) {
    std::string args;
    // For a bounded form argTypes holds one type per argument, required and optional, so the call
    // has maxArgs + 1 arguments.
    for (const std::string& type : e->argTypes) args += (args.empty() ? "" : ", ") + valueOf(type);
    // The extra argument repeats the last type's value, or is null when the form takes no
    // arguments: "f(int a, [string b])" gives `f(0, "", "");`.
    const std::string extra = e->argTypes.empty() ? "null" : valueOf(e->argTypes.back());
    calls.push_back(calleeOf(*e, classes) + "(" + args + (args.empty() ? "" : ", ") + extra + ");");
  }
  // The results are read by index, one per call, in the order of calls.
  const std::vector<std::string> errors = inHost(calls, true);
  std::vector<Finding> out;
  for (size_t i = 0; i < longest.size(); ++i) {
    // Only this exact text passes; no error, or any other error, becomes a finding that quotes the
    // call.
    if (errors[i] == "wrong number of parameters") continue;
    const DocEntry& e = *longest[i];
    out.push_back({e.file, e.line,
                   where(e) + "function " + e.name + ": documented at most " + std::to_string(e.maxArgs) +
                       ", registered " + registered[i]->args.text() + ", and `" + calls[i] + "` gave " +
                       (errors[i].empty() ? "no error" : "\"" + errors[i] + "\"")});
  }
  return out;
}

void writeIfAsked(const char* variable, const std::string& text) {
  // An unset or empty variable writes nothing; otherwise the named file is overwritten with text.
  if (const char* file = std::getenv(variable); file && *file) std::ofstream(file) << text;
}

std::string docsFolder() {
  const char* other = std::getenv("SCRIPT_API_DOCS");
  // An empty SCRIPT_API_DOCS counts as unset.
  return other && *other ? other : SCRIPT_API_DOCS_DIR;
}

// How the forms of docs/README.md read: kind, name and argument counts.
TEST(ScriptApiReferenceTest, EntryFormsReadAsTheReadmeDescribes) {
  struct Case {
    std::string form;
    std::string page;
    Kind kind;
    std::string name;
    int minArgs, maxArgs;
  };
  const Case cases[] = {
      {"setTime(int hour, int minute, [int day])", "f.md", Kind::Function, "setTime", 2, 3},
      {"setTimer(function f, int ms, int times, ...)", "f.md", Kind::Function, "setTimer", 3, -1},
      {"getTime() -> table", "f.md", Kind::Function, "getTime", 0, 0},
      {"f(function(int a, int b) g, [int x, [int y]])", "f.md", Kind::Function, "f", 1, 3},
      {"ItemsGround.create(table item) -> ItemGround|null", "f.md", Kind::Function, "ItemsGround.create", 1, 1},
      {"static Vec3.cross(Vec3 a, Vec3 b) -> Vec3", "c.md", Kind::Function, "Vec3.cross", 2, 2},
      {"Vec3.x: float", "c.md", Kind::Property, "Vec3.x", 0, 0},
      {"Vec3 - Vec3 -> Vec3", "c.md", Kind::Operator, "Vec3 -", 0, 0},
      {"-Vec3 -> Vec3", "c.md", Kind::Operator, "-Vec3", 0, 0},
      {"Vec3 <=> Vec3 -> int", "c.md", Kind::Operator, "Vec3 <=>", 0, 0},
      {"typeof Vec3 -> string", "c.md", Kind::Operator, "typeof Vec3", 0, 0},
      {"clone Vec3 -> Vec3", "c.md", Kind::Operator, "clone Vec3", 0, 0},
      {"foreach queue", "c.md", Kind::Operator, "foreach queue", 0, 0},
      {"extends NpcAction", "c.md", Kind::Operator, "extends NpcAction", 0, 0},
      {"onPlayerJoin(int playerid)", "events.md", Kind::Event, "onPlayerJoin", 1, 1},
  };
  for (const Case& c : cases) {
    DocEntry e;
    bool isEntry = false;
    std::string why;
    // ASSERT stops at the first form that does not read, since the checks after it would compare
    // stale fields.
    ASSERT_TRUE(readForm(c.form, c.page, &e, &isEntry, &why)) << c.form << ": " << why;
    EXPECT_TRUE(isEntry) << c.form;
    EXPECT_EQ(std::make_tuple(e.kind, e.name, e.minArgs, e.maxArgs),
              std::make_tuple(c.kind, c.name, c.minArgs, c.maxArgs))
        << c.form;
  }
  DocEntry e;
  bool isEntry = true;
  std::string why;
  // The types of the arguments, for the calls with one argument too many.
  ASSERT_TRUE(readForm("f(function(int a, int b) g, [Vec3 x, [int|string y]], ...)", "f.md", &e, &isEntry, &why));
  EXPECT_EQ(e.argTypes, (std::vector<std::string>{"function(int a, int b)", "Vec3", "int|string"}));
  EXPECT_TRUE(readForm("Vec3[int index] -> float", "c.md", &e, &isEntry, &why) && !isEntry);
  // The bad forms in order: an operator that is not listed, an unclosed parenthesis, a result
  // without "->", `static` on an undotted name, and a dotted name with neither call nor colon.
  for (const char* bad : {"Vec3 ~ Vec3", "f(int a", "f(int a) float", "static f()", "Vec3.len"})
    EXPECT_FALSE(readForm(bad, "c.md", &e, &isEntry, &why)) << bad;
}

TEST(ScriptApiReferenceTest, EveryRegisteredNameHasItsEntryAndEveryEntryIsRegistered) {
  const std::vector<ApiName> api = registeredApi();
  ASSERT_FALSE(api.empty());
  writeIfAsked("SCRIPT_API_INVENTORY", inventoryText(api));
  std::set<std::string> classes;
  // Names registered as constructors, so calls of them read as constructors and get instances in
  // compareMaxima.
  for (const ApiName& a : api)
    if (a.kind == Kind::Constructor) classes.insert(a.name);
  const Reference ref = readReference(docsFolder(), classes);
  std::vector<Finding> mismatches = compare(api, ref);
  // These findings are appended after compare's sorted ones and are not sorted again.
  for (Finding& f : compareMaxima(api, ref, classes)) mismatches.push_back(std::move(f));
  std::string report = std::to_string(mismatches.size()) + " mismatches between the registered script API and " +
                       docsFolder() + " (docs/README.md says how an entry reads):\n";
  for (const Finding& m : mismatches) report += m.text + "\n";
  // The report is written even when there are no mismatches, so the file always reflects the last
  // run.
  writeIfAsked("SCRIPT_API_MISMATCHES", report);
  EXPECT_TRUE(mismatches.empty()) << report;
}

}  // namespace
}  // namespace script_api
