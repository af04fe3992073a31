#include "world/registry_xml.h"

#include <tinyxml.h>

std::string printClientDocument(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  document.Accept(&printer);
  return printer.Str();
}

std::string xmlLocation(int row) { return "(Line: " + std::to_string(row) + ")"; }
