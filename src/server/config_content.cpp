// Temporary: the content entries of config.xml are accepted and ignored until
// their readers (addons, scripts, modules, game data, name lists, waypoints,
// imports) replace these bodies.
#include <tinyxml.h>

#include "server/server_config.h"

void ServerConfig::parseImport(const TiXmlElement&, const std::string&) {}
void ServerConfig::parseResource(const TiXmlElement&, const std::string&) {}
void ServerConfig::parseScript(const TiXmlElement&, const std::string&) {}
void ServerConfig::parseModule(const TiXmlElement&, const std::string&) {}
void ServerConfig::parseData(const TiXmlElement&, const std::string&) {}
void ServerConfig::parseMDS(const TiXmlElement&, const std::string&) {}
void ServerConfig::parseFaceAni(const TiXmlElement&, const std::string&) {}
void ServerConfig::parseWayfile(const TiXmlElement&, const std::string&) {}
