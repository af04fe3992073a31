// getDistance2d, getDistance3d and getVectorAngle over plain numbers, in
// single precision.
#include "foundation/utilities.h"
#include "script/api_registrations.h"
#include "script/native_support.h"
#include "script/registration.h"

namespace {

using natives::floatArg;

SQInteger getDistance2d(HSQUIRRELVM v) {
  sq_pushfloat(v, distance2d(floatArg(v, 2), floatArg(v, 3), floatArg(v, 4), floatArg(v, 5)));
  return 1;
}

SQInteger getDistance3d(HSQUIRRELVM v) {
  sq_pushfloat(v, distance3d(floatArg(v, 2), floatArg(v, 3), floatArg(v, 4), floatArg(v, 5), floatArg(v, 6),
                             floatArg(v, 7)));
  return 1;
}

SQInteger getVectorAngle(HSQUIRRELVM v) {
  sq_pushfloat(v, vectorAngle(floatArg(v, 2), floatArg(v, 3), floatArg(v, 4), floatArg(v, 5)));
  return 1;
}

}  // namespace

void registerDistanceFunctions(HSQUIRRELVM v) {
  registerFunction(v, "getDistance2d", getDistance2d, 5, ".nnnn");
  registerFunction(v, "getDistance3d", getDistance3d, 7, ".nnnnnn");
  registerFunction(v, "getVectorAngle", getVectorAngle, 5, ".nnnn");
}
