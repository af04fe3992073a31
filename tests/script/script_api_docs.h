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

// A fenced code block of a page: "```squirrel" up to "```".
struct Listing {
  std::string file;  // "docs/<page>.md"
  int line = 0;      // the opening fence's
  std::string info;  // what follows the opening fence: "squirrel", "cpp", ...
  std::string text;  // every line between the fences, each with its '\n'
  std::string source;  // the path a "<!-- listing: PATH -->" line right
                       // before the fence names, else empty
  std::string section;  // the "## " heading the listing is under
};

struct Listings {
  std::vector<Listing> listings;
  std::vector<Finding> problems;  // code not in a fence, a fence without its language
};

// Every listing of the pages in `folder`, README.md included.
Listings readListings(const std::filesystem::path& folder);

// One heading's code span (`form`) as an entry of `page` (events.md holds
// events); a call of a name without a dot is a function. False with *why
// when it reads as no form; an indexing form (`Vec3[int index]`) reads as
// no entry (*isEntry false).
bool readForm(const std::string& form, const std::string& page, DocEntry* entry, bool* isEntry, std::string* why);

// Every entry of the pages in `folder`. Calls of `classes`, or of names the
// pages give members or operators, are constructors.
Reference readReference(const std::filesystem::path& folder, const std::set<std::string>& classes);

}  // namespace script_api
