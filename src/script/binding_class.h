#pragma once
// Registers a native type as a script class: Class<T, Policy, Rules> binds
// constructors, properties and functions whose arguments are converted and
// checked by the rules of the binding layer (binding.h). Every bound call:
// exact argument count, then the receiver, then the arguments (the first
// failure is the one raised), then the native, then its result.
#include <tuple>

#include "script/binding.h"

namespace sqbind {

// Used by Class: finds the record of sd in v or makes it (with a new class
// object); *created tells which. fillNewClass adds the standard slots.
ClassRecord* findOrCreateRecord(HSQUIRRELVM v, const char* name, const std::shared_ptr<AbstractStaticClassData>& sd,
                                bool* created);
void fillNewClass(HSQUIRRELVM v, ClassRecord* record);
// Adds `name` = the closure on top of the stack to the table or class
// `target` (popped) and pops the closure.
void addSlot(HSQUIRRELVM v, HSQOBJECT target, const char* name, bool isStatic = false);
// Makes the closure on top (popped) the constructor overload of `record` for
// nargs script arguments; the class's "constructor" dispatches by count.
void addConstructorOverload(HSQUIRRELVM v, ClassRecord& record, SQInteger nargs);
// The default _get (this, key) or _set (this, key, value) over the get or set
// table that is the last stack value; for own _get/_set natives that send
// string keys to the properties.
SQInteger accessorSlot(HSQUIRRELVM v, bool isSet);

// ---- Signatures of bound callables ------------------------------------------------------
template <class... Ts>
struct TypeList {};

template <class F>
struct CallSig;
template <class R, class... A>
struct CallSig<R(A...)> {
  using Ret = R;
  using Params = TypeList<A...>;
};

template <class M>
struct OperatorSig;
template <class R, class L, class... A>
struct OperatorSig<R (L::*)(A...) const> : CallSig<R(A...)> {};
template <class R, class L, class... A>
struct OperatorSig<R (L::*)(A...)> : CallSig<R(A...)> {};

template <class F, class = void>
struct Sig;
template <class F>
struct Sig<F, std::void_t<decltype(&F::operator())>> : OperatorSig<decltype(&F::operator())> {
  static constexpr bool memberPointer = false;
};
template <class R, class... A>
struct Sig<R (*)(A...)> : CallSig<R(A...)> {
  static constexpr bool memberPointer = false;
};
template <class R, class C, class... A>
struct Sig<R (C::*)(A...)> : CallSig<R(A...)> {
  static constexpr bool memberPointer = true;
};
template <class R, class C, class... A>
struct Sig<R (C::*)(A...) const> : CallSig<R(A...)> {
  static constexpr bool memberPointer = true;
};

// How many script arguments a bound callable takes: its parameters without a
// leading VM and, in member style, without the receiver. The closure's VM
// parameter check carries it (`this` and the arguments), so the count every
// bound call checks can be read back from the closure.
template <class L>
struct CountOf;
template <class... A>
struct CountOf<TypeList<A...>> {
  static constexpr SQInteger value = sizeof...(A);
};
template <class L>
struct WithoutVm {
  using type = L;
};
template <class... A>
struct WithoutVm<TypeList<HSQUIRRELVM, A...>> {
  using type = TypeList<A...>;
};
template <class F, bool MemberStyle>
constexpr SQInteger scriptArgCount() {
  constexpr SQInteger n = CountOf<typename WithoutVm<typename Sig<F>::Params>::type>::value;
  return MemberStyle && !Sig<F>::memberPointer ? n - 1 : n;
}

// ---- Arguments ---------------------------------------------------------------------------------
template <class A, class Rules, class D = std::remove_cvref_t<A>, class = void>
struct ArgFor {
  // An instance of a bound class: by reference or by value, never null.
  using Store = D*;
  static Store get(HSQUIRRELVM v, SQInteger idx) { return getInstance<D>(v, idx, false); }
  static A pass(Store s) { return *s; }
  static bool usable(Store s) { return s != nullptr; }
};
template <class A, class Rules, class D>
struct ArgFor<A, Rules, D, std::enable_if_t<std::is_pointer_v<D> && std::is_class_v<std::remove_pointer_t<D>>>> {
  using P = std::remove_cv_t<std::remove_pointer_t<D>>;
  using Store = P*;
  static Store get(HSQUIRRELVM v, SQInteger idx) { return getInstance<P>(v, idx, true); }
  static A pass(Store s) { return s; }
  static bool usable(Store) { return true; }
};
template <class A, class Rules>
struct ArgFor<A, Rules, bool> {
  using Store = bool;
  static Store get(HSQUIRRELVM v, SQInteger idx) { return getBoolArg(v, idx); }
  static bool pass(Store s) { return s; }
  static bool usable(Store) { return true; }
};
template <class A, class Rules, class D>
struct ArgFor<A, Rules, D, std::enable_if_t<std::is_integral_v<D> && !std::is_same_v<D, bool>>> {
  using Store = D;
  static Store get(HSQUIRRELVM v, SQInteger idx) {
    if constexpr (sizeof(D) <= 4)
      return static_cast<D>(getInt32Arg<Rules>(v, idx));
    else
      return static_cast<D>(getInt64Arg(v, idx));
  }
  static D pass(Store s) { return s; }
  static bool usable(Store) { return true; }
};
template <class A, class Rules, class D>
struct ArgFor<A, Rules, D, std::enable_if_t<std::is_floating_point_v<D>>> {
  using Store = D;
  static Store get(HSQUIRRELVM v, SQInteger idx) { return static_cast<D>(getFloatArg(v, idx)); }
  static D pass(Store s) { return s; }
  static bool usable(Store) { return true; }
};
template <class A, class Rules>
struct ArgFor<A, Rules, std::string> {
  using Store = std::string;
  static Store get(HSQUIRRELVM v, SQInteger idx) { return getStringArg(v, idx); }
  static const std::string& pass(const Store& s) { return s; }
  static bool usable(const Store&) { return true; }
};
template <class A, class Rules>
struct ArgFor<A, Rules, std::string_view> {
  using Store = std::string;
  static Store get(HSQUIRRELVM v, SQInteger idx) { return getStringArg(v, idx); }
  static std::string_view pass(const Store& s) { return s; }
  static bool usable(const Store&) { return true; }
};
template <class A, class Rules>
struct ArgFor<A, Rules, const char*> {
  using Store = std::string;
  static Store get(HSQUIRRELVM v, SQInteger idx) { return getStringArg(v, idx); }
  static const char* pass(const Store& s) { return s.c_str(); }
  static bool usable(const Store&) { return true; }
};
template <class A, class Rules>
struct ArgFor<A, Rules, HSQOBJECT> {
  using Store = HSQOBJECT;
  static Store get(HSQUIRRELVM v, SQInteger idx) {
    HSQOBJECT o;
    sq_getstackobj(v, idx, &o);
    return o;
  }
  static HSQOBJECT pass(Store s) { return s; }
  static bool usable(Store) { return true; }
};

// ---- Results --------------------------------------------------------------------------------------
template <class R, class V>
SQInteger pushResult(HSQUIRRELVM v, V&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, bool>) {
    sq_pushbool(v, r ? SQTrue : SQFalse);
  } else if constexpr (std::is_integral_v<D>) {
    sq_pushinteger(v, static_cast<SQInteger>(r));
  } else if constexpr (std::is_floating_point_v<D>) {
    sq_pushfloat(v, static_cast<SQFloat>(r));
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    sq_pushstring(v, r.data(), static_cast<SQInteger>(r.size()));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (r)
      sq_pushstring(v, r, -1);
    else
      sq_pushnull(v);
  } else if constexpr (std::is_same_v<D, HSQOBJECT>) {
    sq_pushobject(v, r);
  } else if constexpr (std::is_pointer_v<D>) {
    pushPointer(v, const_cast<std::remove_cv_t<std::remove_pointer_t<D>>*>(r), false);
  } else if constexpr (std::is_lvalue_reference_v<R>) {
    pushPointer(v, const_cast<D*>(&r), false);
  } else {
    pushCopy<D>(v, r);
  }
  return 1;
}

// Converts the arguments from stack index `first` on, then calls `call` with
// them unless a conversion failed, then pushes its result.
template <class Rules, class... A, class Call, size_t... I>
SQInteger convertAndCall(HSQUIRRELVM v, SQInteger first, Call& call, std::index_sequence<I...>) {
  std::tuple<typename ArgFor<A, Rules>::Store...> stores{
      ArgFor<A, Rules>::get(v, first + static_cast<SQInteger>(I))...};
  if (hasError(v)) return raiseError(v);
  using R = decltype(call(ArgFor<A, Rules>::pass(std::get<I>(stores))...));
  if constexpr (std::is_void_v<R>) {
    call(ArgFor<A, Rules>::pass(std::get<I>(stores))...);
    if (hasError(v)) return raiseError(v);
    return 0;
  } else {
    decltype(auto) r = call(ArgFor<A, Rules>::pass(std::get<I>(stores))...);
    if (hasError(v)) return raiseError(v);
    return pushResult<R>(v, r);
  }
}

// Receivers of free callables: T&, const T&, T* or const T*.
template <class P, class T>
decltype(auto) asReceiver(T* self) {
  if constexpr (std::is_pointer_v<P>)
    return self;
  else
    return (*self);
}

// ---- Call styles ------------------------------------------------------------------------------------
// Member style: `this` is the instance, the script arguments follow.
template <class T, class Rules, class F, class Params>
struct MemberCall;
template <class T, class Rules, class F, class... P>
struct MemberCall<T, Rules, F, TypeList<P...>> {
  static SQInteger run(HSQUIRRELVM v) {
    return guardedCall(v, [v] { return dispatch(v, TypeList<P...>{}); });
  }
  template <class... A>
  static SQInteger withArgs(HSQUIRRELVM v, auto&& invoke) {
    constexpr SQInteger K = sizeof...(A);
    static_assert(K == scriptArgCount<F, true>(), "the parameter check registers another count");
    const SQInteger top = sq_gettop(v);
    if (top != K + 2) return sq_throwerror(v, kWrongParameterCount);
    T* self = getInstance<T>(v, 1, false);
    if (!self) return raiseError(v);
    auto call = [&](auto&&... args) -> decltype(auto) { return invoke(self, std::forward<decltype(args)>(args)...); };
    return convertAndCall<Rules, A...>(v, 2, call, std::index_sequence_for<A...>{});
  }
  template <class... Q>
  static SQInteger dispatch(HSQUIRRELVM v, TypeList<Q...>) {
    F& f = callableAt<F>(v, sq_gettop(v));
    if constexpr (Sig<F>::memberPointer) {
      return viaMemberPointer(v, f, TypeList<Q...>{});
    } else {
      return viaCallable(v, f, TypeList<Q...>{});
    }
  }
  template <class... A>
  static SQInteger viaMemberPointer(HSQUIRRELVM v, F& f, TypeList<HSQUIRRELVM, A...>) {
    return withArgs<A...>(v, [&](T* self, auto&&... a) -> decltype(auto) { return (self->*f)(v, a...); });
  }
  template <class... A>
  static SQInteger viaMemberPointer(HSQUIRRELVM v, F& f, TypeList<A...>) {
    return withArgs<A...>(v, [&](T* self, auto&&... a) -> decltype(auto) { return (self->*f)(a...); });
  }
  template <class Recv, class... A>
  static SQInteger viaCallable(HSQUIRRELVM v, F& f, TypeList<HSQUIRRELVM, Recv, A...>) {
    return withArgs<A...>(
        v, [&](T* self, auto&&... a) -> decltype(auto) { return f(v, asReceiver<Recv>(self), a...); });
  }
  template <class Recv, class... A>
  static SQInteger viaCallable(HSQUIRRELVM v, F& f, TypeList<Recv, A...>) {
    return withArgs<A...>(v,
                          [&](T* self, auto&&... a) -> decltype(auto) { return f(asReceiver<Recv>(self), a...); });
  }
};

// Static style: `this` is ignored; the operands are the script arguments.
template <class Rules, class F, class Params>
struct StaticCall;
template <class Rules, class F, class... P>
struct StaticCall<Rules, F, TypeList<P...>> {
  static SQInteger run(HSQUIRRELVM v) {
    return guardedCall(v, [v] { return dispatch(v, TypeList<P...>{}); });
  }
  template <class... A>
  static SQInteger dispatch(HSQUIRRELVM v, TypeList<HSQUIRRELVM, A...>) {
    return withArgs<A...>(v, [v](F& f, auto&&... a) -> decltype(auto) { return f(v, a...); });
  }
  template <class... A>
  static SQInteger dispatch(HSQUIRRELVM v, TypeList<A...>) {
    return withArgs<A...>(v, [](F& f, auto&&... a) -> decltype(auto) { return f(a...); });
  }
  template <class... A>
  static SQInteger withArgs(HSQUIRRELVM v, auto&& invoke) {
    constexpr SQInteger K = sizeof...(A);
    static_assert(K == scriptArgCount<F, false>(), "the parameter check registers another count");
    const SQInteger top = sq_gettop(v);
    if (top != K + 2) return sq_throwerror(v, kWrongParameterCount);
    F& f = callableAt<F>(v, top);
    auto call = [&](auto&&... args) -> decltype(auto) { return invoke(f, std::forward<decltype(args)>(args)...); };
    return convertAndCall<Rules, A...>(v, 2, call, std::index_sequence_for<A...>{});
  }
};

// Constructor overload with N script arguments: makes the native object with
// `make` and binds it, owned, to `this`.
template <class T, class Rules, class F, class Params>
struct ConstructorCall;
template <class T, class Rules, class F, class... A>
struct ConstructorCall<T, Rules, F, TypeList<A...>> {
  static SQInteger run(HSQUIRRELVM v) {
    return guardedCall(v, [v]() -> SQInteger {
      const SQInteger top = sq_gettop(v);
      if (top != static_cast<SQInteger>(sizeof...(A)) + 2) return sq_throwerror(v, kWrongParameterCount);
      ClassRecord* rec = recordOf<T>(v);
      if (!rec) return sq_throwerror(v, typeErrorText("unknown", v, 1).c_str());
      // Only an instance of T's class (or a script class derived from it)
      // may receive a T.
      SQUserPointer up = nullptr;
      if (SQ_FAILED(sq_getinstanceup(v, 1, &up, rec->staticData.get(), SQFalse)))
        return sq_throwerror(v, typeErrorText(rec->staticData->className, v, 1).c_str());
      // A constructed instance keeps its object and takes the new value in
      // place, so whatever refers to the object's address stays valid.
      T* existing = nullptr;
      {
        NativeScope quiet(v);
        existing = getInstance<T>(v, 1, false);
      }
      F& make = callableAt<F>(v, top);
      auto call = [&](auto&&... args) -> int {
        if (existing)
          *existing = make(std::forward<decltype(args)>(args)...);
        else
          bindInstance(v, 1, *rec, new T(make(std::forward<decltype(args)>(args)...)),
                       [](void* p) { delete static_cast<T*>(p); });
        return 0;
      };
      const SQInteger r = convertAndCall<Rules, A...>(v, 2, call, std::index_sequence_for<A...>{});
      return SQ_FAILED(r) ? r : 0;
    });
  }
};

// ---- Properties --------------------------------------------------------------------------------------
template <class L>
struct FirstOf;
template <class A, class... R>
struct FirstOf<TypeList<A, R...>> {
  using type = A;
};
template <class L>
struct SecondOf;
template <class A, class B, class... R>
struct SecondOf<TypeList<A, B, R...>> {
  using type = B;
};

template <class T, class G>
decltype(auto) readProperty(G& g, T* self) {
  if constexpr (std::is_member_object_pointer_v<G>)
    return (self->*g);
  else if constexpr (std::is_member_function_pointer_v<G>)
    return (self->*g)();
  else
    return g(asReceiver<typename FirstOf<typename Sig<G>::Params>::type>(self));
}

template <class T, class Rules, class G>
SQInteger getterCall(HSQUIRRELVM v) {
  return guardedCall(v, [v]() -> SQInteger {
    G& g = callableAt<G>(v, sq_gettop(v));
    T* self = getInstance<T>(v, 1, false);
    if (!self) return raiseError(v);
    using R = decltype(readProperty<T>(g, self));
    if constexpr (std::is_member_object_pointer_v<G>) {
      return pushResult<std::remove_cvref_t<R>>(v, readProperty<T>(g, self));
    } else {
      decltype(auto) r = readProperty<T>(g, self);
      if (hasError(v)) return raiseError(v);
      return pushResult<R>(v, r);
    }
  });
}

template <class S>
struct SetterValue {
  using P = typename Sig<S>::Params;
  using type = typename std::conditional_t<Sig<S>::memberPointer, FirstOf<P>, SecondOf<P>>::type;
};
template <class C, class V>
  requires(!std::is_function_v<V>)
struct SetterValue<V C::*> {
  using type = V;
};

template <class T, class Rules, class S>
SQInteger setterCall(HSQUIRRELVM v) {
  return guardedCall(v, [v]() -> SQInteger {
    S& s = callableAt<S>(v, sq_gettop(v));
    T* self = getInstance<T>(v, 1, false);
    if (!self) return raiseError(v);
    using V = typename SetterValue<S>::type;
    using Conv = ArgFor<V, Rules>;
    auto store = Conv::get(v, 2);
    // A failed conversion still stores its zero value, then the error is raised.
    if (Conv::usable(store)) {
      if constexpr (std::is_member_object_pointer_v<S>)
        self->*s = Conv::pass(store);
      else if constexpr (std::is_member_function_pointer_v<S>)
        (self->*s)(Conv::pass(store));
      else
        s(asReceiver<typename FirstOf<typename Sig<S>::Params>::type>(self), Conv::pass(store));
    }
    if (hasError(v)) return raiseError(v);
    return 0;
  });
}

// ---- The class ------------------------------------------------------------------------------------------
template <class T, class Policy = DefaultAllocator, class Rules = GameRules>
class Class {
public:
  // Registers T under `name` in v, or finds it when v has it already.
  Class(HSQUIRRELVM v, const char* name) : v_(v) {
    bool created = false;
    record_ = findOrCreateRecord(v, name, StaticClassData<T>::template acquire<Policy>(name), &created);
    if (created) fillNewClass(v, record_);
  }

  ClassRecord& record() const { return *record_; }
  HSQOBJECT object() const { return record_->classObject; }

  // A constructor overload taking A...: T(A...).
  template <class... A>
  Class& ctor() {
    return ctorWith([](A... a) { return T(a...); });
  }
  // A constructor overload whose native value is make(args...).
  template <class F>
  Class& ctorWith(F make) {
    constexpr SQInteger n = CountOf<typename Sig<F>::Params>::value;
    pushCallable(v_, std::move(make));
    sq_newclosure(v_, &ConstructorCall<T, Rules, F, typename Sig<F>::Params>::run, 1);
    sq_setnativeclosurename(v_, -1, "constructor");
    addConstructorOverload(v_, *record_, n);
    return *this;
  }

  // A member function (member pointer, or callable taking the receiver first).
  template <class F>
  Class& func(const char* name, F f) {
    pushCallable(v_, std::move(f));
    sq_newclosure(v_, &MemberCall<T, Rules, F, typename Sig<F>::Params>::run, 1);
    sq_setparamscheck(v_, 1 + scriptArgCount<F, true>(), nullptr);
    sq_setnativeclosurename(v_, -1, name);
    addSlot(v_, record_->classObject, name);
    return *this;
  }
  // A function whose operands are its script arguments; `this` is ignored.
  template <class F>
  Class& staticFunc(const char* name, F f) {
    pushCallable(v_, std::move(f));
    sq_newclosure(v_, &StaticCall<Rules, F, typename Sig<F>::Params>::run, 1);
    sq_setparamscheck(v_, 1 + scriptArgCount<F, false>(), nullptr);
    sq_setnativeclosurename(v_, -1, name);
    addSlot(v_, record_->classObject, name);
    return *this;
  }
  // A native reading the stack itself, with the VM's parameter check
  // (nparams 0: no check; typemask null: types not tested).
  Class& rawFunc(const char* name, SQFUNCTION f, SQInteger nparams = 0, const char* typemask = nullptr,
                 bool isStatic = false) {
    sq_newclosure(v_, f, 0);
    if (nparams != 0 || typemask) sq_setparamscheck(v_, nparams, typemask);
    sq_setnativeclosurename(v_, -1, name);
    addSlot(v_, record_->classObject, name, isStatic);
    return *this;
  }

  // A read-only property: a data member, a const member function or a
  // callable taking the receiver.
  template <class G>
  Class& prop(const char* name, G getter) {
    pushCallable(v_, std::move(getter));
    sq_newclosure(v_, &getterCall<T, Rules, G>, 1);
    sq_setnativeclosurename(v_, -1, name);
    addSlot(v_, record_->getTable, name);
    return *this;
  }
  // A property with a setter: a data member, a member function taking the
  // value or a function (T&, value).
  template <class G, class S>
  Class& prop(const char* name, G getter, S setter) {
    prop(name, getter);
    pushCallable(v_, std::move(setter));
    sq_newclosure(v_, &setterCall<T, Rules, S>, 1);
    sq_setnativeclosurename(v_, -1, name);
    addSlot(v_, record_->setTable, name);
    return *this;
  }
  // A data member, readable and writable.
  template <class V>
  Class& var(const char* name, V T::*member) {
    return prop(name, member, member);
  }

  // Puts the class into the root table under `name`.
  Class& placeInRoot(const char* name) {
    sq_pushroottable(v_);
    sq_pushstring(v_, name, -1);
    sq_pushobject(v_, record_->classObject);
    sq_newslot(v_, -3, SQFalse);
    sq_poptop(v_);
    return *this;
  }

private:
  HSQUIRRELVM v_;
  ClassRecord* record_;
};

}  // namespace sqbind
