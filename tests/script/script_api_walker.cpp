#include "script_api_walker.h"

#include <squirrel.h>
// A class's metamethods and a native's C function are out of the API's reach:
// read from the VM's own records.
#include <sqobject.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "foundation/logger.h"
#include "script/binding.h"
#include "script/script_host.h"
#include "script_test_dir.h"
#include "test_vm.h"

namespace script_api {

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Constant: return "constant";
    case Kind::Constructor: return "constructor";
    case Kind::Event: return "event";
    case Kind::Function: return "function";
    case Kind::Operator: return "operator";
    case Kind::Property: return "property";
  }
  return "?";
}

std::string ArgCounts::text() const {
  std::string s;
  switch (rule) {
    case Rule::Unchecked: return "unchecked";
    case Rule::Exact: return std::to_string(*counts.begin());
    case Rule::AtLeast: return "at least " + std::to_string(*counts.begin());
    case Rule::OneOf:
      for (int n : counts) s += (s.empty() ? "one of " : ", ") + std::to_string(n);
      return s.empty() ? "none" : s;
  }
  return s;
}

namespace {

// The string-keyed slots of a table or class, in the VM's order. The values
// stay held by their container, which the walk never changes.
std::vector<std::pair<std::string, HSQOBJECT>> slotsOf(HSQUIRRELVM v, HSQOBJECT container) {
  std::vector<std::pair<std::string, HSQOBJECT>> slots;
  const SQInteger top = sq_gettop(v);
  sq_pushobject(v, container);
  sq_pushnull(v);
  while (SQ_SUCCEEDED(sq_next(v, -2))) {
    const SQChar* key = nullptr;
    if (sq_gettype(v, -2) == OT_STRING && SQ_SUCCEEDED(sq_getstring(v, -2, &key))) {
      HSQOBJECT value;
      sq_getstackobj(v, -1, &value);
      slots.emplace_back(key, value);
    }
    sq_pop(v, 2);
  }
  sq_settop(v, top);
  return slots;
}

using Slots = std::map<std::string, HSQOBJECT>;
Slots slotMap(HSQUIRRELVM v, HSQOBJECT container) {
  auto list = slotsOf(v, container);
  return Slots(list.begin(), list.end());
}

HSQOBJECT objectOf(HSQUIRRELVM v, void (*push)(HSQUIRRELVM)) {
  push(v);
  HSQOBJECT o;
  sq_getstackobj(v, -1, &o);
  sq_poptop(v);
  return o;
}

bool isCallable(HSQOBJECT o) { return sq_isnativeclosure(o) || sq_isclosure(o); }

// A constant's value as the reference writes it.
std::string valueText(HSQOBJECT o) {
  switch (sq_type(o)) {
    case OT_INTEGER: return std::to_string(sq_objtointeger(&o));
    case OT_BOOL: return sq_objtobool(&o) ? "true" : "false";
    case OT_FLOAT: {
      std::ostringstream text;
      text << sq_objtofloat(&o);
      return text.str();
    }
    case OT_STRING: return std::string("\"") + sq_objtostring(&o) + "\"";
    default: return "?";
  }
}

// True when a slot that the plain VM has too holds what it holds there: the
// same kind of value, and for natives the same C function (a function the
// server puts in place of a standard one is the server's).
bool sameAsStandard(HSQOBJECT own, HSQOBJECT standard) {
  if (sq_type(own) != sq_type(standard)) return false;
  return !sq_isnativeclosure(own) || _nativeclosure(own)->_function == _nativeclosure(standard)->_function;
}

// A native closure's VM parameter check: n > 0 exactly n - 1 script
// arguments, -n at least n - 1, 0 unchecked. Script closures count as
// unchecked.
ArgCounts closureCounts(HSQUIRRELVM v, HSQOBJECT f) {
  if (!sq_isnativeclosure(f)) return {};
  SQInteger n = 0;
  sq_pushobject(v, f);
  sq_getclosureinfo(v, -1, &n, nullptr);
  sq_poptop(v);
  if (n > 0) return ArgCounts::exact(static_cast<int>(n - 1));
  if (n < 0) return ArgCounts::atLeast(static_cast<int>(-n - 1));
  return {};
}

class Walker {
public:
  Walker(HSQUIRRELVM host, HSQUIRRELVM plain) : v_(host), plain_(plain) {
    findBoundClasses();
    for (const auto& [name, unused] : slotsOf(plain_, defaultDelegate(plain_, OT_INSTANCE)))
      instanceDelegate_.insert(name);
  }

  void walkRoot() {
    for (const auto& [name, value] : slotsOf(v_, objectOf(v_, sq_pushroottable)))
      if (sq_isclass(value)) rootClasses_.insert(value._unVal.pClass);
    walkTable("", objectOf(v_, sq_pushroottable), objectOf(plain_, sq_pushroottable));
    // Bound classes that scripts meet only as values (not in the root table).
    for (const auto& [cls, record] : bound_)
      if (!walked_.count(cls)) walkClass(record->staticData->className, record->classObject, nullptr, false);
  }

  void walkConstants() {
    const Slots plain = slotMap(plain_, objectOf(plain_, sq_pushconsttable));
    for (const auto& [name, value] : slotsOf(v_, objectOf(v_, sq_pushconsttable))) {
      if (plain.count(name)) continue;
      if (sq_istable(value)) {  // an enum
        for (const auto& [member, memberValue] : slotsOf(v_, value))
          add(Kind::Constant, name + "." + member, {}, valueText(memberValue));
      } else {
        add(Kind::Constant, name, {}, valueText(value));
      }
    }
  }

  // What the server adds to the default delegates ("string.name").
  void walkDelegates() {
    const std::pair<SQObjectType, const char*> types[] = {
        {OT_TABLE, "table"},         {OT_ARRAY, "array"},   {OT_STRING, "string"}, {OT_INTEGER, "number"},
        {OT_GENERATOR, "generator"}, {OT_CLOSURE, "function"}, {OT_THREAD, "thread"}, {OT_CLASS, "class"},
        {OT_INSTANCE, "instance"},   {OT_WEAKREF, "weakref"}};
    for (const auto& [type, typeName] : types) {
      const Slots plain = slotMap(plain_, defaultDelegate(plain_, type));
      for (const auto& [name, value] : slotsOf(v_, defaultDelegate(v_, type))) {
        auto p = plain.find(name);
        if (p == plain.end() || !sameAsStandard(value, p->second))
          add(Kind::Function, std::string(typeName) + "." + name, closureCounts(v_, value));
      }
    }
  }

  void add(Kind kind, std::string name, ArgCounts args = {}, std::string detail = {}) {
    names_.push_back({kind, std::move(name), std::move(args), std::move(detail)});
  }

  std::vector<ApiName> take() { return std::move(names_); }

private:
  // The bound classes of the binding layer's registry, by class object.
  void findBoundClasses() {
    sq_pushregistrytable(v_);
    sq_pushstring(v_, "__classes", -1);
    if (SQ_SUCCEEDED(sq_rawget(v_, -2))) {
      HSQOBJECT classes;
      sq_getstackobj(v_, -1, &classes);
      for (const auto& [name, holder] : slotsOf(v_, classes)) {
        sq_pushobject(v_, holder);
        SQUserPointer p = nullptr;
        sq_getuserdata(v_, -1, &p, nullptr);
        sq_poptop(v_);
        auto* record = *static_cast<sqbind::ClassRecord**>(p);
        bound_[record->classObject._unVal.pClass] = record;
      }
    }
    sq_pop(v_, 2);
  }

  static HSQOBJECT defaultDelegate(HSQUIRRELVM v, SQObjectType type) {
    sq_getdefaultdelegate(v, type);
    HSQOBJECT delegate;
    sq_getstackobj(v, -1, &delegate);
    sq_poptop(v);
    return delegate;
  }

  // A table's functions, constants, tables, classes and objects under
  // `prefix`, less the slots the plain VM's table has (whose tables and
  // classes are walked for what was added to them).
  void walkTable(const std::string& prefix, HSQOBJECT table, std::optional<HSQOBJECT> plainTable) {
    const Slots plain = plainTable ? slotMap(plain_, *plainTable) : Slots{};
    for (const auto& [key, value] : slotsOf(v_, table)) {
      const std::string name = prefix + key;
      auto p = plain.find(key);
      const bool standard = p != plain.end() && sameAsStandard(value, p->second);
      if (sq_istable(value)) {
        walkTable(name + ".", value, standard ? std::optional(p->second) : std::nullopt);
      } else if (sq_isclass(value)) {
        walkClass(name, value, standard ? &p->second : nullptr, false);
      } else if (standard) {
        continue;
      } else if (sq_isinstance(value)) {
        sq_pushobject(v_, value);
        sq_getclass(v_, -1);
        HSQOBJECT cls;
        sq_getstackobj(v_, -1, &cls);
        sq_pop(v_, 2);
        walkClass(name, cls, nullptr, true);
      } else if (isCallable(value)) {
        add(Kind::Function, name, closureCounts(v_, value));
      } else {
        add(Kind::Constant, name, {}, valueText(value));
      }
    }
  }

  // A class's constructor, methods, properties and operators under `name`;
  // for a class of the plain VM only what the server added. An object (a
  // single instance in the API) has no constructor.
  void walkClass(const std::string& name, HSQOBJECT cls, const HSQOBJECT* plainClass, bool object) {
    walked_.insert(cls._unVal.pClass);
    auto found = bound_.find(cls._unVal.pClass);
    const sqbind::ClassRecord* record = found == bound_.end() ? nullptr : found->second;
    const Slots plain = plainClass ? slotMap(plain_, *plainClass) : Slots{};
    const SQClass* base = cls._unVal.pClass->_base;
    if (!rootClasses_.count(base)) base = nullptr;
    for (const auto& [key, value] : slotsOf(v_, cls)) {
      // The standard members of every instance, and the binding layer's own.
      auto p = plain.find(key);
      if ((p != plain.end() && sameAsStandard(value, p->second)) || instanceDelegate_.count(key) ||
          key.rfind("__", 0) == 0)
        continue;
      // What a class in the root table has, its subclasses are not named for.
      if (base && inheritedFrom(base, key, value)) continue;
      if (key == "constructor") {
        if (object) continue;
        if (auto counts = constructorCounts(value, record)) add(Kind::Constructor, name, *counts);
      } else if (isCallable(value)) {
        add(Kind::Function, name + "." + key, closureCounts(v_, value));
      } else {
        add(Kind::Property, name + "." + key, {}, "read write");
      }
    }
    if (record) walkProperties(name, *record);
    walkMetamethods(name, cls, plainClass, record, base);
  }

  // True when `base` has the very same `value` under `key`.
  bool inheritedFrom(const SQClass* base, const std::string& key, HSQOBJECT value) {
    HSQOBJECT baseObject;
    baseObject._type = OT_CLASS;
    baseObject._unVal.pClass = const_cast<SQClass*>(base);
    const SQInteger top = sq_gettop(v_);
    sq_pushobject(v_, baseObject);
    sq_pushstring(v_, key.c_str(), -1);
    HSQOBJECT there;
    sq_resetobject(&there);
    if (SQ_SUCCEEDED(sq_rawget(v_, -2))) sq_getstackobj(v_, -1, &there);
    sq_settop(v_, top);
    return sq_type(there) == sq_type(value) && there._unVal.raw == value._unVal.raw;
  }

  // The binding layer's properties: getters and setters by name.
  void walkProperties(const std::string& name, const sqbind::ClassRecord& record) {
    std::map<std::string, std::string> access;
    for (const auto& [key, unused] : slotsOf(v_, record.getTable)) access[key] = "read";
    for (const auto& [key, unused] : slotsOf(v_, record.setTable))
      access[key] = access.count(key) ? "read write" : "write";
    for (const auto& [key, detail] : access) add(Kind::Property, name + "." + key, {}, detail);
  }

  // The counts the constructor takes: a bound class's overloads by count,
  // its default constructor (none when construction is refused), or the
  // parameter check of a constructor of its own.
  std::optional<ArgCounts> constructorCounts(HSQOBJECT ctor, const sqbind::ClassRecord* record) {
    if (!record || !sq_isnativeclosure(ctor)) return closureCounts(v_, ctor);
    const SQInteger top = sq_gettop(v_);
    sq_pushobject(v_, ctor);
    HSQOBJECT freeVar;
    sq_resetobject(&freeVar);
    if (sq_getfreevariable(v_, -1, 0)) sq_getstackobj(v_, -1, &freeVar);
    sq_settop(v_, top);
    if (sq_istable(freeVar) && sq_istable(record->constructors) &&
        freeVar._unVal.pTable == record->constructors._unVal.pTable) {
      ArgCounts counts{ArgCounts::Rule::OneOf, {}};
      sq_pushobject(v_, record->constructors);
      sq_pushnull(v_);
      while (SQ_SUCCEEDED(sq_next(v_, -2))) {
        SQInteger n = 0;
        sq_getinteger(v_, -2, &n);
        counts.counts.insert(static_cast<int>(n));
        sq_pop(v_, 2);
      }
      sq_settop(v_, top);
      return counts;
    }
    if (sq_isuserpointer(freeVar) && freeVar._unVal.pUserPointer == record) {
      if (!record->staticData->create) return std::nullopt;
      return ArgCounts{ArgCounts::Rule::OneOf, {0}};
    }
    return closureCounts(v_, ctor);
  }

  void walkMetamethods(const std::string& name, HSQOBJECT cls, const HSQOBJECT* plainClass,
                       const sqbind::ClassRecord* record, const SQClass* base) {
    const SQClass* own = cls._unVal.pClass;
    const SQClass* standard = plainClass ? plainClass->_unVal.pClass : nullptr;
    for (int mm = 0; mm < MT_LAST; ++mm) {
      const SQObjectPtr& f = own->_metamethods[mm];
      if (sq_type(f) == OT_NULL || (standard && sameAsStandard(f, standard->_metamethods[mm]))) continue;
      if (base && base->_metamethods[mm]._unVal.raw == f._unVal.raw) continue;
      switch (mm) {
        case MT_ADD: add(Kind::Operator, name + " +"); break;
        case MT_SUB: add(Kind::Operator, name + " -"); break;
        case MT_MUL: add(Kind::Operator, name + " *"); break;
        case MT_DIV: add(Kind::Operator, name + " /"); break;
        case MT_MODULO: add(Kind::Operator, name + " %"); break;
        case MT_UNM: add(Kind::Operator, "-" + name); break;
        case MT_CMP: add(Kind::Operator, name + " <=>"); break;
        case MT_TYPEOF: add(Kind::Operator, "typeof " + name); break;
        case MT_CLONED:
          // Not for a bound class that refuses copies: its clone raises.
          if (!record || record->staticData->copy) add(Kind::Operator, "clone " + name);
          break;
        case MT_NEXTI: add(Kind::Operator, "foreach " + name); break;
        case MT_INHERITED: add(Kind::Operator, "extends " + name); break;
        case MT_TOSTRING: add(Kind::Function, name + ".tostring", closureCounts(v_, f)); break;
        case MT_GET:
        case MT_SET: break;  // indexing and properties
        // No entry form reads these: registering one asks for a form.
        case MT_CALL: add(Kind::Operator, name + "._call"); break;
        case MT_NEWSLOT: add(Kind::Operator, name + "._newslot"); break;
        case MT_DELSLOT: add(Kind::Operator, name + "._delslot"); break;
        case MT_NEWMEMBER: add(Kind::Operator, name + "._newmember"); break;
        default: add(Kind::Operator, name + ".metamethod" + std::to_string(mm)); break;
      }
    }
  }

  HSQUIRRELVM v_;
  HSQUIRRELVM plain_;
  std::map<const void*, const sqbind::ClassRecord*> bound_;
  std::set<const void*> walked_;
  std::set<const SQClass*> rootClasses_;
  std::set<std::string> instanceDelegate_;
  std::vector<ApiName> names_;
};

}  // namespace

namespace {

// A script host as the server sets it up, for one walk or one batch of snippets.
struct Host {
  ScriptTestDir dir;
  std::ostringstream console;
  Logger log{dir.file("server.log"), console, false};
  ScriptHost host{log};
  Host() {
    if (!host.init(false)) throw std::runtime_error("the script host did not start: " + console.str());
  }
};

std::string lastError(HSQUIRRELVM v) {
  std::string text = "(no error text)";
  sq_getlasterror(v);
  if (SQ_SUCCEEDED(sq_tostring(v, -1))) {
    const SQChar* s = nullptr;
    if (SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s) text = s;
  }
  return text;
}

}  // namespace

std::vector<std::string> inHost(const std::vector<std::string>& snippets, bool run) {
  Host h;
  HSQUIRRELVM v = h.host.vm;
  std::vector<std::string> errors;
  for (const std::string& code : snippets) {
    const SQInteger top = sq_gettop(v);
    std::string error;
    if (SQ_FAILED(sq_compilebuffer(v, code.c_str(), static_cast<SQInteger>(code.size()), "listing", SQFalse))) {
      error = lastError(v);
    } else if (run) {
      sq_pushroottable(v);
      if (SQ_FAILED(sq_call(v, 1, SQFalse, SQFalse))) error = lastError(v);
    }
    sq_settop(v, top);
    errors.push_back(error);
  }
  return errors;
}

std::vector<ApiName> registeredApi() {
  Host h;
  ScriptHost& host = h.host;
  TestVm plain;  // the standard libraries the host registers
  Walker walker(host.vm, plain.vm());
  walker.walkRoot();
  walker.walkConstants();
  walker.walkDelegates();
  for (const std::string& event : host.eventManager->eventNames()) walker.add(Kind::Event, event);
  std::vector<ApiName> names = walker.take();
  std::sort(names.begin(), names.end(), [](const ApiName& a, const ApiName& b) {
    return std::tie(a.kind, a.name) < std::tie(b.kind, b.name);
  });
  return names;
}

std::string inventoryText(const std::vector<ApiName>& names) {
  std::string text;
  for (const ApiName& n : names) {
    text += kindName(n.kind);
    text += ' ';
    text += n.name;
    if (n.kind == Kind::Function || n.kind == Kind::Constructor) text += " args " + n.args.text();
    if (!n.detail.empty()) text += " " + n.detail;
    text += '\n';
  }
  return text;
}

}  // namespace script_api
