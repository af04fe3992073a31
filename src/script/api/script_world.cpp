#include "script/api/script_world.h"

ScriptWorldServices& scriptWorld() {
  static ScriptWorldServices services;
  return services;
}
