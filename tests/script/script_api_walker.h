#pragma once
// The script API as the server registers it: a script host's VM set up as the
// server sets it up, walked, less everything a plain VM with Squirrel's
// standard libraries has. These are the names the reference in docs/ holds.
#include <set>
#include <string>
#include <vector>

namespace script_api {

enum class Kind { Constant, Constructor, Event, Function, Operator, Property };
const char* kindName(Kind kind);

// The script arguments a callable takes (without `this`).
struct ArgCounts {
  enum class Rule { Unchecked, Exact, AtLeast, OneOf };
  Rule rule = Rule::Unchecked;
  std::set<int> counts;  // Exact and AtLeast: one count; OneOf: every count

  static ArgCounts exact(int n) { return {Rule::Exact, {n}}; }
  static ArgCounts atLeast(int n) { return {Rule::AtLeast, {n}}; }
  // "2", "at least 1", "one of 0, 1, 3", "unchecked".
  std::string text() const;
};

// One name of the API. Functions are `name` or `Owner.name` (table functions,
// methods, static methods, `_tostring` as `Owner.tostring`); constructors and
// operators are named as the reference writes them without their operands'
// types: `Vec3` (constructor), `Vec3 +`, `-Vec3`, `Vec3 <=>`, `typeof Vec3`,
// `clone Vec3`, `foreach queue`, `extends NpcAction`.
struct ApiName {
  Kind kind;
  std::string name;
  ArgCounts args;      // functions and constructors
  std::string detail;  // properties: "read" or "read write"; constants: the value
                       // ("5", "true", "1.5", "\"text\"")
};

// Every registered name, sorted by kind and name.
std::vector<ApiName> registeredApi();

// One line a name: kind, name, argument counts or detail.
std::string inventoryText(const std::vector<ApiName>& names);

// Each snippet compiled (and, with `run`, run with the root table as `this`)
// in one script host set up as the server sets it up: "" when it compiled
// (ran), else the error text.
std::vector<std::string> inHost(const std::vector<std::string>& snippets, bool run);

}  // namespace script_api
