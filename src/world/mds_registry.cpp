/*
 * Reads the overlay name list from XML into the shared name registry and writes the client's id
 * document back. load appends upper-cased names until an error, the registry's limit or the list's
 * end, then reshuffles and renumbers the whole list, so ids are final only after the last load.
 */
#include "world/mds_registry.h"

#include <tinyxml.h>

#include "foundation/logger.h"
#include "world/registry_xml.h"

// A null logger falls back to the process-wide one; the reference is kept for the registry's whole
// life.
MdsRegistry::MdsRegistry(Logger* log) : log_(log ? *log : Logger::global()) {}

bool MdsRegistry::load(const TiXmlDocument& document) {
  const TiXmlElement* root = document.FirstChildElement("mds");
  if (!root) {
    log_.error("Root element didn't exist!");
    log_.print("Missing syntax: <mds>...</mds>");
    return false;
  }
  const TiXmlElement* first = root->FirstChildElement();
  // A root with no children succeeds without reshuffling, so ids from earlier loads stay as they
  // are.
  if (!first) return true;

  for (const TiXmlElement* e = first; e; e = e->NextSiblingElement()) {
    std::string where = xmlLocation(e->Row());
    if (e->ValueStr() != "name") {
      log_.error("Unknown element '", e->ValueStr(), "'! ", where);
      return false;
    }
    // Reaching the limit only warns: later names are dropped, ids are still assigned and the load
    // succeeds.
    if (full()) {
      log_.warn("Exceeded limit of MDS ", where);
      break;
    }
    const char* text = e->GetText();
    if (!text) {
      // An empty name would become an id no client can ask for by name.
      log_.error("MDS name is empty! ", where);
      return false;
    }
    std::string name = text;
    // The length is checked on the name as written, before upper-casing.
    if (name.size() > kMaxNameLength) {
      log_.error("MDS is longer than 32 characters! ", where);
      return false;
    }
    append(upper(std::move(name)));
  }
  assignIds();
  return true;
}

std::string MdsRegistry::writeXml() const {
  TiXmlDocument doc;
  doc.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
  TiXmlElement* root = appendElement(doc, "mds");
  // List order is id order, because assignIds numbers names by position.
  for (const std::string& n : names()) appendText(*appendElement(*root, "name"), n);
  return printClientDocument(doc);
}
