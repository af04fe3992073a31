#pragma once
// Text of a client document in the layout of TinyXML's printer: declaration
// <?xml version="1.0" ?>, four blanks of indent per level, "\n" after each line.
#include <string>

class TiXmlDocument;

std::string printClientDocument(const TiXmlDocument& document);
std::string xmlLocation(int row);  // "(Line: n)"
