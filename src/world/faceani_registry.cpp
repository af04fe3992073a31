/*
 * Reads a <faceani> list of <ani name layer/> entries into the NameRegistry base and keeps each
 * upper-cased name's layer alongside it, then writes them back out as the client's XML. load
 * appends every entry before calling assignIds once, so ids are handed out only after the whole
 * list is in. writeXml walks the base's names and asks layerOf for each.
 */
#include "world/faceani_registry.h"

#include <tinyxml.h>

#include "foundation/logger.h"
#include "world/registry_xml.h"
#include "world/xml_numbers.h"

// A null argument binds the reference to the process-wide logger for the registry's whole life.
FaceAniRegistry::FaceAniRegistry(Logger* log) : log_(log ? *log : Logger::global()) {}

bool FaceAniRegistry::load(const TiXmlDocument& document) {
  const TiXmlElement* root = document.FirstChildElement("faceani");
  if (!root) {
    log_.error("Root element didn't exist!");
    log_.print("Missing syntax: <faceani>...</faceani>");
    return false;
  }
  const TiXmlElement* first = root->FirstChildElement();
  // An empty list is a success and returns before assignIds.
  if (!first) return true;

  for (const TiXmlElement* e = first; e; e = e->NextSiblingElement()) {
    std::string where = xmlLocation(e->Row());
    if (e->ValueStr() != "ani") {
      log_.error("Unknown element '", e->ValueStr(), "'! ", where);
      return false;
    }
    // Reaching the limit ends the read with a warning, not an error: the entries so far still get
    // ids and load returns true.
    if (full()) {
      log_.warn("Exceeded limit of faceani ", where);
      break;
    }
    const char* nameAttr = e->Attribute("name");
    if (!nameAttr) {
      log_.error("ani -> mod: 'name' isn't set!");
      log_.print("Missing syntax: <ani ... name=\"ani_name\" /> ", where);
      return false;
    }
    int32_t layer = -1;
    if (!xmlnum::leadingInt(e->Attribute("layer"), layer)) {
      // Reported, then tolerated: the animation plays without a known layer.
      layer = -1;
      log_.error("ani -> mod: 'layer' isn't set properly!");
      log_.print("Missing syntax: <ani ... layer=\"int\" /> ", where);
    }
    std::string name = nameAttr;
    // The length is checked on the name as written, before upper-casing.
    if (name.size() > kMaxNameLength) {
      log_.error("faceani is longer than 32 characters! ", where);
      return false;
    }
    name = upper(std::move(name));
    // emplace keeps the first layer given for a name, so a repeated entry does not change it.
    layers_.emplace(name, layer);
    append(std::move(name));
  }
  assignIds();
  return true;
}

int32_t FaceAniRegistry::layerOf(const std::string& name) const {
  auto it = layers_.find(upper(name));
  return it == layers_.end() ? -1 : it->second;
}

std::string FaceAniRegistry::writeXml() const {
  TiXmlDocument doc;
  doc.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
  TiXmlElement* root = appendElement(doc, "faceani");
  for (const std::string& n : names()) {
    TiXmlElement* e = appendElement(*root, "ani");
    e->SetAttribute("name", n);
    e->SetAttribute("layer", layerOf(n));
  }
  return printClientDocument(doc);
}
