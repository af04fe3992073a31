// The Sky object: the shared weather, read from and written to the server's
// sky state. It keeps nothing of its own.
#include <cstdint>
#include <type_traits>

#include "script/api/script_world.h"
#include "script/api_registrations.h"
#include "script/binding_class.h"
#include "script/native_support.h"

namespace {

struct SqSky {};

ScriptSky* sky() { return scriptWorld().sky.get(); }

using Rules = sqbind::GameRules;

// A property setter: the value is converted first; a value that cannot be
// converted raises its type error and nothing is stored or sent.
template <class V, void (ScriptSky::*Set)(V)>
SQInteger skySetter(HSQUIRRELVM v) {
  if (!sqbind::getInstance<SqSky>(v, 1, false)) return sqbind::raiseError(v);
  const V value = sqbind::ArgFor<V, Rules>::get(v, 2);
  if constexpr (std::is_floating_point_v<V>) natives::finiteArgs(v, {value});
  if (sqbind::hasError(v)) return sqbind::raiseError(v);
  if (ScriptSky* s = sky()) (s->*Set)(value);
  return 0;
}

template <class V, void (ScriptSky::*Set)(V)>
void bindSetter(HSQUIRRELVM v, const sqbind::ClassRecord& record, const char* name) {
  sq_newclosure(v, &sqbind::guarded<&skySetter<V, Set>>, 0);
  sq_setnativeclosurename(v, -1, name);
  sqbind::addSlot(v, record.setTable, name);
}

// getRainStartTime() and getRainStopTime(): a new table {hour, min}.
template <void (ScriptSky::*Get)(int32_t&, int32_t&) const>
SQInteger rainTime(HSQUIRRELVM v) {
  if (sq_gettop(v) != 1) return sq_throwerror(v, sqbind::kWrongParameterCount);
  if (!sqbind::getInstance<SqSky>(v, 1, false)) return sqbind::raiseError(v);
  int32_t hour = 0;
  int32_t minute = 0;
  if (ScriptSky* s = sky()) (s->*Get)(hour, minute);
  sq_newtable(v);
  natives::setIntSlot(v, "hour", hour);
  natives::setIntSlot(v, "min", minute);
  return 1;
}

template <class R>
R read(R (ScriptSky::*get)() const) {
  ScriptSky* s = sky();
  return s ? (s->*get)() : R{};
}

}  // namespace

void registerSkyObject(HSQUIRRELVM v) {
  using sqbind::guarded;
  sqbind::Class<SqSky, sqbind::NoConstructor> cls(v, "Sky");
  const sqbind::ClassRecord& rec = cls.record();
  cls.prop("weather", [](const SqSky&) { return static_cast<int32_t>(read(&ScriptSky::getWeather)); });
  // Integers keep their low 32 bits, so -1 is a weather above rain: dropped.
  bindSetter<uint32_t, &ScriptSky::setWeather>(v, rec, "weather");
  cls.prop("raining", [](const SqSky&) { return read(&ScriptSky::isRaining); });
  cls.prop("renderLightning", [](const SqSky&) { return read(&ScriptSky::getRenderLightning); });
  bindSetter<bool, &ScriptSky::setRenderLightning>(v, rec, "renderLightning");
  cls.prop("windScale", [](const SqSky&) { return read(&ScriptSky::getWindScale); });
  bindSetter<float, &ScriptSky::setWindScale>(v, rec, "windScale");
  cls.prop("dontRain", [](const SqSky&) { return read(&ScriptSky::getDontRain); });
  bindSetter<bool, &ScriptSky::setDontRain>(v, rec, "dontRain");
  cls.func("setRainStartTime", [](SqSky&, int32_t hour, int32_t minute) {
    if (ScriptSky* s = sky()) s->setRainStartTime(hour, minute);
  });
  cls.rawFunc("getRainStartTime", &guarded<&rainTime<&ScriptSky::getRainStartTime>>);
  cls.func("setRainStopTime", [](SqSky&, int32_t hour, int32_t minute) {
    if (ScriptSky* s = sky()) s->setRainStopTime(hour, minute);
  });
  cls.rawFunc("getRainStopTime", &guarded<&rainTime<&ScriptSky::getRainStopTime>>);
  // One owned object in the root table; the class itself stays out of it.
  sq_pushroottable(v);
  sq_pushstring(v, "Sky", -1);
  sqbind::pushPointer(v, new SqSky, true);
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
}
