#pragma once
// Text of a client document in the layout of TinyXML's printer: declaration
// <?xml version="1.0" ?>, four blanks of indent per level, "\n" after each line.
#include <string>

class TiXmlDocument;
class TiXmlElement;
class TiXmlNode;

std::string printClientDocument(const TiXmlDocument& document);
// A new element (or text) put at the end of `parent` before anything else is
// done with it: the parent owns it while it is filled, so memory running out
// meanwhile leaks nothing.
TiXmlElement* appendElement(TiXmlNode& parent, const char* name);
void appendText(TiXmlNode& parent, const std::string& text);
std::string xmlLocation(int row);  // "(Line: n)"
