// TEMPORARY: the content-cache steps of start-up until the cache is built
// (public config.xml, packed addons, data.bin). They write nothing yet, so the
// download server has nothing to serve; the archive is never marked ready.
#include "server/server.h"

bool Server::writePublicConfig() { return true; }
bool Server::preparePatcherCache() { return true; }
bool Server::generateScriptCache() { return true; }
