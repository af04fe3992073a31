#pragma once
// Member groups that several vector classes bind alike, each in the order
// the classes list them.
#include "script/values/value_support.h"

namespace values {

// Constructors: none gives zero, one value fills every component, then one
// value per component.
template <class T, class... Components>
void bindVectorConstructors(ValueClass<T>& cls) {
  cls.ctorWith([]() { return T(0); }).template ctor<decltype(T().x)>().template ctor<Components...>();
}

// _div, len, len2, lenApprox.
template <class T, class C>
void bindDivisionAndLengths(C& cls) {
  cls.func("_div", [](const T& a, float f) { return a / f; })
      .func("len", [](const T& a) { return a.len(); })
      .func("len2", [](const T& a) { return a.len2(); })
      .func("lenApprox", [](const T& a) { return a.lenApprox(); });
}

// normalize, normalizeSafe, normalizeApprox: in place, giving the instance.
template <class T, class C>
void bindNormalisations(C& cls) {
  cls.func("normalize", [](T& a) -> T& { return a.normalize(); })
      .func("normalizeSafe", [](T& a) -> T& { return a.normalizeSafe(); })
      .func("normalizeApprox", [](T& a) -> T& { return a.normalizeApprox(); });
}

// isEqualEps and abs.
template <class T, class C>
void bindEqualEpsAndAbs(C& cls) {
  cls.func("isEqualEps", [](const T& a, const T& b) { return T::isEqualEps(a, b); })
      .func("abs", [](const T& a) { return a.abs(); });
}

// Static swap, min, max, prod.
template <class T, class C>
void bindPairStatics(C& cls) {
  cls.staticFunc("swap", [](T& a, T& b) { T::swap(a, b); })
      .staticFunc("min", [](const T& a, const T& b) { return T::min(a, b); })
      .staticFunc("max", [](const T& a, const T& b) { return T::max(a, b); })
      .staticFunc("prod", [](const T& a, const T& b) { return T::prod(a, b); });
}

template <class T, class C>
void bindDot(C& cls) {
  cls.staticFunc("dot", [](const T& a, const T& b) { return T::dot(a, b); });
}
template <class T, class C>
void bindLerp(C& cls) {
  cls.staticFunc("lerp", [](float t, const T& a, const T& b) { return T::lerp(t, a, b); });
}

}  // namespace values
