#pragma once
// A character's looks: body and head models and their textures. Shared by
// the world, the module interfaces and the packets that carry it.
#include <cstdint>
#include <string>

struct CharacterVisual {
  std::string bodyModel;  // 32
  std::string headModel;  // 32
  uint16_t bodyTexture = 0;
  uint16_t headTexture = 0;
  uint16_t teethTexture = 0;
  uint16_t skinColor = 0;

  bool operator==(const CharacterVisual&) const = default;
};
