#pragma once
// Reading XML files that come from outside the program: only regular files
// are read, and a document nested deeper than kMaxXmlDepth is refused before
// the parser sees it (the parser recurses once per level; a deep enough
// document would exhaust the stack).
#include <string>
#include <string_view>

class TiXmlDocument;

inline constexpr int kMaxXmlDepth = 256;

// True when `path` names a regular file (links followed): not a folder, a
// device or a pipe, which could never be read to their end.
bool isRegularFile(const std::string& path);

// 0 when no element of the document text lies deeper than maxDepth, else the
// line (counted from 1) of the first element that does. Comments, CDATA,
// declarations and quoted attribute values are skipped as the parser does;
// anything it cannot make sense of counts as an opening element.
int findTooDeepLine(std::string_view text, int maxDepth = kMaxXmlDepth);

// TiXmlDocument::Parse over a copy of `text` with zero bytes behind it: the
// parser steps over a whole UTF-8 sequence at once, so text ending in the
// first byte of one would otherwise be read past its end.
void parseXmlText(TiXmlDocument& doc, std::string text);

// TiXmlDocument::LoadFile with the two refusals above. False with `error` set
// to the description of the fault (the parser's own for its errors).
bool loadXmlFile(TiXmlDocument& doc, const std::string& path, std::string& error);
