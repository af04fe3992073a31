#pragma once
// The script class `ItemGround`: a handle on one ground item. Each instance
// owns its own shared reference, so the item outlives its removal from the
// container for as long as a script keeps the instance.
#include <squirrel.h>

#include <memory>

class CItemGround;

struct SqItemGround {
  std::shared_ptr<CItemGround> item;
};

// Pushes a new `ItemGround` instance for the item (null for no item, or while
// the class is not registered in v).
void pushItemGround(HSQUIRRELVM v, const std::shared_ptr<CItemGround>& item);
