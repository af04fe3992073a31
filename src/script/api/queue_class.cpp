// The queue class: a first-in first-out container of any script values,
// read by position and walked with foreach.
#include <cstdint>
#include <deque>
#include <utility>

#include "script/api_registrations.h"
#include "script/binding_class.h"
#include "script/values/value_support.h"

namespace {

class SqQueue {
 public:
  SqQueue() = default;
  explicit SqQueue(HSQUIRRELVM vm) : vm_(vm) {}
  // A clone holds the same values, each referenced once more.
  SqQueue(const SqQueue& other)
      : cursor(other.cursor), iterating(other.iterating), items_(other.items_), vm_(other.vm_) {
    for (HSQOBJECT& o : items_) sq_addref(vm_, &o);
  }
  SqQueue& operator=(const SqQueue&) = delete;
  ~SqQueue() { releaseAll(std::move(items_)); }

  // Scripts see the count as a signed 32-bit integer.
  int32_t count() const { return static_cast<int32_t>(items_.size()); }
  bool empty() const { return items_.empty(); }
  bool holds(SQInteger i) const { return i >= 0 && i < count(); }
  HSQOBJECT at(SQInteger i) const { return items_[static_cast<size_t>(i)]; }
  const HSQOBJECT& front() const { return items_.front(); }
  const HSQOBJECT& back() const { return items_.back(); }

  void push(HSQUIRRELVM v, HSQOBJECT o) {
    if (!vm_) vm_ = v;
    sq_addref(vm_, &o);
    items_.push_back(o);
  }
  void replace(SQInteger i, HSQOBJECT o) {
    sq_addref(vm_, &o);
    std::swap(items_[static_cast<size_t>(i)], o);
    sq_release(vm_, &o);
  }
  // Pushes the front onto v's stack, then drops it from the queue.
  void popOnto(HSQUIRRELVM v) {
    if (iterating) --cursor;
    HSQOBJECT o = items_.front();
    items_.pop_front();
    sq_pushobject(v, o);
    sq_release(vm_, &o);
  }
  void clear() { releaseAll(std::exchange(items_, {})); }

  int32_t cursor = 0;
  bool iterating = false;

 private:
  // Releasing may run release hooks that reach this queue again, so the
  // elements leave it first.
  void releaseAll(std::deque<HSQOBJECT> gone) {
    for (HSQOBJECT& o : gone) sq_release(vm_, &o);
  }

  std::deque<HSQOBJECT> items_;
  // The VM that owns the references: the main VM, never a coroutine that
  // may go away before the queue.
  HSQUIRRELVM vm_ = nullptr;
};

// A clean miss of _get or _set: the VM goes on with its own lookups and
// then reports "the index '...' does not exist".
SQInteger miss(HSQUIRRELVM v) {
  sq_pushnull(v);
  return sq_throwobject(v);
}

// The receiver of a native called with exactly `args` script arguments; null
// after the error is raised into *result.
SqQueue* receiver(HSQUIRRELVM v, SQInteger args, SQInteger* result) {
  if (sq_gettop(v) != args + 1) {
    *result = sq_throwerror(v, sqbind::kWrongParameterCount);
    return nullptr;
  }
  SqQueue* q = sqbind::getInstance<SqQueue>(v, 1, false);
  if (!q) *result = sqbind::raiseError(v);
  return q;
}

// queue(...): the arguments are ignored. The one free variable holds the
// main VM.
SQInteger queueConstructor(HSQUIRRELVM v) {
  sqbind::ClassRecord* rec = sqbind::recordOf<SqQueue>(v);
  SQUserPointer up = nullptr;
  if (!rec || SQ_FAILED(sq_getinstanceup(v, 1, &up, rec->staticData.get(), SQFalse)))
    return values::raiseTypeError(v, "queue", 1);
  SQUserPointer mainVm = nullptr;
  sq_getuserpointer(v, sq_gettop(v), &mainVm);
  sqbind::bindInstance(v, 1, *rec, new SqQueue(static_cast<HSQUIRRELVM>(mainVm)),
                       [](void* p) { delete static_cast<SqQueue*>(p); });
  return 0;
}

// front(), back() and pop(): an end of a non-empty queue, pushed by `take`.
template <class Take>
SQInteger endElement(HSQUIRRELVM v, const char* emptyError, Take take) {
  SQInteger result = 0;
  SqQueue* q = receiver(v, 0, &result);
  if (!q) return result;
  if (q->empty()) return sq_throwerror(v, emptyError);
  take(*q);
  return 1;
}

SQInteger queueFront(HSQUIRRELVM v) {
  return endElement(v, "Cannot get front element from empty queue!",
                    [v](const SqQueue& q) { sq_pushobject(v, q.front()); });
}

SQInteger queueBack(HSQUIRRELVM v) {
  return endElement(v, "Cannot get back element from empty queue!",
                    [v](const SqQueue& q) { sq_pushobject(v, q.back()); });
}

SQInteger queuePop(HSQUIRRELVM v) {
  return endElement(v, "Cannot pop element from empty queue!", [v](SqQueue& q) { q.popOnto(v); });
}

// The receiver of _get (args 1) or _set (args 2) when its key is an integer
// position 0 .. count - 1, stored in *i; otherwise null, with a clean miss
// or the error raised into *result.
SqQueue* atPosition(HSQUIRRELVM v, SQInteger args, SQInteger* i, SQInteger* result) {
  SqQueue* q = receiver(v, args, result);
  if (!q) return nullptr;
  if (sq_gettype(v, 2) == OT_INTEGER) {
    sq_getinteger(v, 2, i);
    if (q->holds(*i)) return q;
  }
  *result = miss(v);
  return nullptr;
}

// _get(key): the element at an integer position.
SQInteger queueGet(HSQUIRRELVM v) {
  SQInteger i = 0;
  SQInteger result = 0;
  SqQueue* q = atPosition(v, 1, &i, &result);
  if (!q) return result;
  sq_pushobject(v, q->at(i));
  return 1;
}

// _set(key, value): replaces the element at an integer position.
SQInteger queueSet(HSQUIRRELVM v) {
  SQInteger i = 0;
  SQInteger result = 0;
  SqQueue* q = atPosition(v, 2, &i, &result);
  if (!q) return result;
  HSQOBJECT value;
  sq_getstackobj(v, 3, &value);
  q->replace(i, value);
  return 0;
}

// _nexti(previous): every loop over one queue shares its cursor, so a pop
// inside a loop (which moves the cursor back) still visits every element.
SQInteger queueNexti(HSQUIRRELVM v) {
  SQInteger result = 0;
  SqQueue* q = receiver(v, 1, &result);
  if (!q) return result;
  if (sq_gettype(v, 2) == OT_NULL) {
    q->iterating = true;
    q->cursor = 0;
  }
  if (q->cursor < q->count()) {
    sq_pushinteger(v, q->cursor++);
    return 1;
  }
  q->iterating = false;
  sq_pushnull(v);
  return 1;
}

}  // namespace

void registerQueueClass(HSQUIRRELVM v) {
  using sqbind::guarded;
  if (sqbind::recordOf<SqQueue>(v)) return;
  sqbind::Class<SqQueue> cls(v, "queue");
  sq_pushuserpointer(v, v);
  HSQOBJECT mainVm;
  sq_getstackobj(v, -1, &mainVm);
  values::addOwnNative(v, cls.object(), "constructor", &guarded<&queueConstructor>, &mainVm);
  sq_poptop(v);
  cls.func("len", [](const SqQueue& q) { return q.count(); });
  cls.rawFunc("front", &guarded<&queueFront>);
  cls.rawFunc("back", &guarded<&queueBack>);
  cls.func("push", [](HSQUIRRELVM vm, SqQueue& q, HSQOBJECT value) { q.push(vm, value); });
  cls.rawFunc("pop", &guarded<&queuePop>);
  cls.func("clear", [](SqQueue& q) { q.clear(); });
  values::addOwnNative(v, cls.object(), "_get", &guarded<&queueGet>);
  values::addOwnNative(v, cls.object(), "_set", &guarded<&queueSet>);
  values::addOwnNative(v, cls.object(), "_nexti", &guarded<&queueNexti>);
  cls.placeInRoot("queue");
}
