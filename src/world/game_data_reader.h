#pragma once
// Reader of one game data file: <data> with <npcs>, <items> and <anims>.
// Each reader stops at its first problem and keeps a message that ends in "\n".
#include <map>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "world/daedalus_records.h"

class DataFile {
public:
  using AnimationLists = std::map<std::string, std::vector<std::string>>;

  // Parses the XML file (path relative to the working directory).
  bool load(const std::string& path);

  bool readNpcs(std::vector<jvx::DaedalusNPC>& out);
  bool readItems(std::vector<jvx::DaedalusItem>& out);
  // One entry per model; a second <mds> of the same name in the file is ignored.
  bool readAnims(AnimationLists& out);

  // The reader's message, or the XML library's description when there is none.
  const char* errorText() const;

  // For tests: parse from memory instead of a file.
  bool parse(const std::string& text);

private:
  bool fail(std::string message);

  std::string error_;
  TiXmlDocument document_;
};
