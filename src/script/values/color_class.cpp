#include "foundation/color.h"
#include "script/values/value_classes.h"
#include "script/values/value_support.h"

namespace {

// A component as the VM reads an integer, low 8 bits kept. Anything else is
// refused rather than left undefined.
bool channelArg(HSQUIRRELVM v, SQInteger idx, uint8_t* out) {
  SQInteger i = 0;
  if (!values::vmIntegerArg(v, idx, &i)) return false;
  *out = static_cast<uint8_t>(static_cast<uint64_t>(i));
  return true;
}

// Reads `count` channels from stack index 2 on; raises the type error of the
// first that is not a number.
SQInteger readChannels(HSQUIRRELVM v, SQInteger count, uint8_t* out) {
  for (SQInteger i = 0; i < count; ++i)
    if (!channelArg(v, 2 + i, &out[i])) return values::raiseTypeError(v, "integer", 2 + i);
  return 0;
}

// One native for every count: none is opaque black; the first argument must
// be an integer before the count is looked at; one is the packed 0xAARRGGBB,
// three or four are channels.
SQInteger colorConstructor(HSQUIRRELVM v) {
  const SQInteger nargs = sq_gettop(v) - 1;
  sqbind::ClassRecord* rec = sqbind::recordOf<zCOLOR>(v);
  SQUserPointer up = nullptr;
  if (!rec || SQ_FAILED(sq_getinstanceup(v, 1, &up, rec->staticData.get(), SQFalse)))
    return values::raiseTypeError(v, "Color", 1);
  zCOLOR c(0xFF000000u);
  if (nargs > 0) {
    if (sq_gettype(v, 2) != OT_INTEGER) return values::raiseTypeError(v, "invalid type tag", 2);
    uint8_t ch[4] = {0, 0, 0, 255};
    if (nargs == 1) {
      SQInteger packed = 0;
      sq_getinteger(v, 2, &packed);
      c = zCOLOR(static_cast<uint32_t>(static_cast<uint64_t>(packed)));
    } else if (nargs == 3 || nargs == 4) {
      if (SQInteger failed = readChannels(v, nargs, ch)) return failed;
      c = zCOLOR(ch[0], ch[1], ch[2], ch[3]);
    } else {
      return sq_throwerror(v, sqbind::kWrongParameterCount);
    }
  }
  sqbind::bindInstance(v, 1, *rec, new zCOLOR(c), [](void* p) { delete static_cast<zCOLOR*>(p); });
  return 0;
}

// set(r, g, b[, a]): the VM has checked at least three numbers.
SQInteger colorSet(HSQUIRRELVM v) {
  const SQInteger nargs = sq_gettop(v) - 1;
  if (nargs > 4) return sq_throwerror(v, sqbind::kWrongParameterCount);
  zCOLOR* self = values::instanceOperand<zCOLOR>(v, 1);
  if (!self) return sq_throwerror(v, "invalid type tag");
  uint8_t ch[4] = {0, 0, 0, 255};
  if (SQInteger failed = readChannels(v, nargs, ch)) return failed;
  self->set(ch[0], ch[1], ch[2], ch[3]);
  return 0;
}

template <uint8_t zCOLOR::*Channel>
void bindChannel(values::ValueClass<zCOLOR>& cls, const char* name) {
  cls.prop(
      name, [](const zCOLOR& c) { return static_cast<int32_t>(c.*Channel); },
      [](zCOLOR& c, int32_t value) { c.*Channel = static_cast<uint8_t>(value); });
}

}  // namespace

void registerColorClass(HSQUIRRELVM v) {
  using namespace values;
  if (alreadyRegistered<zCOLOR>(v)) return;
  ValueClass<zCOLOR> cls(v, "Color");
  addOwnNative(v, cls.object(), "constructor", &sqbind::guarded<&colorConstructor>);
  bindChannel<&zCOLOR::r>(cls, "r");
  bindChannel<&zCOLOR::g>(cls, "g");
  bindChannel<&zCOLOR::b>(cls, "b");
  bindChannel<&zCOLOR::a>(cls, "a");
  cls.prop(
      "dword", [](const zCOLOR& c) { return static_cast<int64_t>(c.value()); },
      [](zCOLOR& c, int32_t value) { c = zCOLOR(static_cast<uint32_t>(value)); });
  cls.prop("intensity", [](const zCOLOR& c) { return c.intensity(); });
  cls.rawFunc("set", &sqbind::guarded<&colorSet>, -4, ".nnnn");
  cls.placeInRoot("Color");
}
