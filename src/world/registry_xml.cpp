/*
 * TinyXML helpers for building and printing client documents and for naming a row in messages.
 */
#include "world/registry_xml.h"

#include <tinyxml.h>

std::string printClientDocument(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  document.Accept(&printer);
  return printer.Str();
}

TiXmlElement* appendElement(TiXmlNode& parent, const char* name) {
  // The cast holds because LinkEndChild returns the node it was given.
  return static_cast<TiXmlElement*>(parent.LinkEndChild(new TiXmlElement(name)));
}

void appendText(TiXmlNode& parent, const std::string& text) { parent.LinkEndChild(new TiXmlText(text.c_str())); }

std::string xmlLocation(int row) { return "(Line: " + std::to_string(row) + ")"; }
