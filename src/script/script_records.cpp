#include "script/script_records.h"

bool appendScript(std::vector<ScriptRecord>& list, ScriptIndex& index, const ScriptRecord& record) {
  if (!index.emplace(record.path, list.size()).second) return false;
  list.push_back(record);
  return true;
}
