#pragma once
// The entries of the script API reference (docs/*.md), read as docs/README.md
// ("How to read an entry") describes them.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "script_api_walker.h"

namespace script_api {

struct DocEntry {
  std::string file;  // "docs/<page>.md"
  int line = 0;
  Kind kind = Kind::Function;
  std::string name;  // as ApiName names it
  int minArgs = 0;   // functions, constructors and events
  int maxArgs = 0;   // -1: any number more
  bool isStatic = false;              // `static Vec3.cross(...)`
  std::vector<std::string> argTypes;  // each named argument's type, in order
  // Constants: the value the item states ("5", "true"), or "bool" for a bool
  // whose value the configuration sets.
  std::string value;
};

// A finding at a page's line ("docs/<page>.md:<line>: ..."); no file and
// line 0 for one about a registered name.
struct Finding {
  std::string file;
  int line = 0;
  std::string text;
};

struct Reference {
  std::vector<DocEntry> entries;
  std::vector<Finding> problems;  // what reads as no entry form
};

// One heading's code span (`form`) as an entry of `page` (events.md holds
// events); a call of a name without a dot is a function. False with *why
// when it reads as no form; an indexing form (`Vec3[int index]`) reads as
// no entry (*isEntry false).
bool readForm(const std::string& form, const std::string& page, DocEntry* entry, bool* isEntry, std::string* why);

// Every entry of the pages in `folder`. Calls of `classes`, or of names the
// pages give members or operators, are constructors.
Reference readReference(const std::filesystem::path& folder, const std::set<std::string>& classes);

}  // namespace script_api
