// The content entries of config.xml and of the documents it imports: addons,
// scripts, native modules, game data, animation-name lists and waypoint files.
#include <openssl/evp.h>
#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "script/script_records.h"
#include "server/server.h"
#include "server/server_config.h"
#include "world/daedalus_registry.h"
#include "world/game_data_reader.h"
#include "world/xml_file.h"

namespace {

// Compared with the raw length of the vdf attribute before it is joined to the document's folder,
// so a name of exactly 128 characters passes and one of 129 fails.
constexpr size_t kMaxAddonName = 128;

// Paths of <import>, <resource>, <script> and <module> are relative to the
// document that names them.
std::string relativeToDocument(const std::string& documentPath, const std::string& value) {
  // The value is appended to what getDirectoryPart gives for the document path, with no separator
  // added here; every backslash in the joined result then becomes '/'.
  std::string path = getDirectoryPart(documentPath) + value;
  replaceBackslashes(path, '/');
  return path;
}

// The size check comes first so the compare offset cannot wrap: endsWith("a", ".so") is false
// instead of reading out of range.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Lower-case hexadecimal MD5 of the file, read in 1024-byte blocks; empty when
// the file cannot be read.
std::optional<std::string> fileMd5(const std::string& path) {
  // fclose is the deleter, so each early return below closes the file.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  // The context is freed on every return; a failed allocation or a failed MD5 init gives nullopt.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  unsigned char block[1024];
  size_t n;
  // fread returns 0 both at end of file and on error, so the loop ends either way and ferror below
  // tells the two apart.
  while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) {
    if (EVP_DigestUpdate(ctx.get(), block, n) != 1) return std::nullopt;
  }
  if (std::ferror(file.get())) return std::nullopt;  // a directory, a read error
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return std::nullopt;
  static const char* const kHex = "0123456789abcdef";
  std::string text;
  // Each digest byte becomes two characters, high nibble first: 0x3A gives "3a", so MD5's 16 bytes
  // give 32 characters.
  for (unsigned int i = 0; i < size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

// The documents being read through <import>, so that an import leading back
// to one of them is refused instead of recursing without end.
std::vector<std::string>& openDocuments() {
  // A function-local static shared by every nested parseImport; it behaves as a stack because
  // OpenDocument pushes on construction and pops on destruction.
  static std::vector<std::string> open;
  return open;
}

// weakly_canonical resolves "." and ".." (and links of the parts that exist), so
// "cfg/../cfg/a.xml" and "cfg/a.xml" get one key; on error the path as given is the key.
std::string documentKey(const std::string& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : canonical.string();
}

// Keeps one key on openDocuments for exactly its lifetime; copying is deleted so one push can
// never meet two pops, and nested guards pop in reverse order.
class OpenDocument {
public:
  explicit OpenDocument(std::string key) { openDocuments().push_back(std::move(key)); }
  ~OpenDocument() { openDocuments().pop_back(); }
  OpenDocument(const OpenDocument&) = delete;
  OpenDocument& operator=(const OpenDocument&) = delete;
};

// Dereferences Server::instance without a check, so every parser that calls it needs the server to
// exist.
Server& server() { return *Server::instance; }

}  // namespace

// Reads the imported document and hands each child element to its parser with the imported file's
// path as the new document path, so paths inside it resolve against its own folder.
void ServerConfig::parseImport(const TiXmlElement& element, const std::string& documentPath) {
  Logger& log = logger();
  const std::string loc = formatNodeLocation(documentPath, element);
  const char* src =
      requireAttribute(element, "src", documentPath, "import: missing source!", "<import src=\"path\" />");
  const std::string path = relativeToDocument(documentPath, src);
  if (!fileExists(path)) {
    log.error("import: source file '", path, "' doesn't exist! ", loc);
    failIn(documentPath);
  }
  if (!isRegularFile(path)) {
    log.error("import: source file '", path, "' isn't a regular file! ", loc);
    failIn(documentPath);
  }

  // The outermost document (config.xml) is being read too.
  std::optional<OpenDocument> outermost;
  // Only the first import pushes the outermost document: config.xml importing a.xml gives the
  // stack [config.xml, a.xml], so an import of config.xml from a.xml is refused. `outermost` is
  // popped when this call returns.
  if (openDocuments().empty()) outermost.emplace(documentKey(documentPath));
  const std::string key = documentKey(path);
  // Only documents still being read count: a.xml importing b.xml which imports a.xml is refused,
  // but b.xml imported twice one after the other is read twice, as its key was popped in between.
  if (std::find(openDocuments().begin(), openDocuments().end(), key) != openDocuments().end()) {
    log.error("import: source file '", path, "' is already being read! ", loc);
    failIn(documentPath);
  }
  // Pushed after the check, so while the children are parsed the stack holds the chain from the
  // outermost document down to this one.
  OpenDocument reading(key);

  TiXmlDocument doc;
  // root points into doc, which lives until the loop ends.
  const TiXmlElement* root = &openServerDocument(doc, path);
  // An imported document accepts no "wayfile" element; it falls into the unknown-element branch.
  for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const std::string& n = e->ValueStr();
    if (n == "script") parseScript(*e, path);
    else if (n == "import") parseImport(*e, path);
    else if (n == "module") parseModule(*e, path);
    else if (n == "mds") parseMDS(*e, path);
    else if (n == "faceani") parseFaceAni(*e, path);
    else if (n == "data") parseData(*e, path);
    else if (n == "resource") parseResource(*e, path);
    else {
      // The location names the imported file, while failIn is given the importing document.
      log.error("Unknown element '", n, "'! ", formatNodeLocation(path, *e));
      failIn(documentPath);
    }
  }
}

// Appends the checked path to `resources` in document order, imported documents' entries included
// at the point of their <import>.
void ServerConfig::parseResource(const TiXmlElement& element, const std::string& documentPath) {
  Logger& log = logger();
  const std::string loc = formatNodeLocation(documentPath, element);
  const char* vdf = requireAttribute(element, "vdf", documentPath, "addon: 'vdf' isn't set!",
                                     "<resource ... vdf=\"addon_name.vdf\" />");
  if (std::string(vdf).size() > kMaxAddonName) {
    log.error("config: 'vdf' is longer than 128 chars!");
    log.print("Node: <resource ... vdf=\"", vdf, "\" /> ", loc);
    failIn(documentPath);
  }
  std::string path = relativeToDocument(documentPath, vdf);
  if (!fileExists(path)) {
    log.error("resource: file '", path, "' doesn't exist! ", loc);
    failIn(documentPath);
  }
  // A folder, a device or a pipe would never be packed to its end.
  if (!isRegularFile(path)) {
    log.error("resource: file '", path, "' isn't a regular file! ", loc);
    failIn(documentPath);
  }
  // Duplicates are not refused here; packAddon returns kPackDuplicate for a second resource with
  // the same lower-cased file name.
  resources.push_back(std::move(path));
}

void ServerConfig::parseScript(const TiXmlElement& element, const std::string& documentPath) {
  Logger& log = logger();
  const std::string loc = formatNodeLocation(documentPath, element);
  const char* src =
      requireAttribute(element, "src", documentPath, "script: missing source!", "<script src=\"path\" />");
  std::string type =
      requireAttribute(element, "type", documentPath, "script: missing type!", "<script type=\"type\" />");
  // Lower-cased so "Client", "CLIENT" and "client" all match.
  toLower(type);
  int32_t side;
  if (type == "client") side = kSideClient;
  else if (type == "server") side = kSideServer;
  else if (type == "shared") side = kSideShared;
  else {
    log.error("script: unknown type! ", loc);
    failIn(documentPath);
  }
  const std::string path = relativeToDocument(documentPath, src);
  if (!fileExists(path)) {
    log.error("script: source file '", path, "' doesn't exist! ", loc);
    failIn(documentPath);
  }
  if (!isRegularFile(path)) {
    log.error("script: source file '", path, "' isn't a regular file! ", loc);
    failIn(documentPath);
  }

  ScriptRecord record(path, side);
  bool reload = false;
  // reload keeps ScriptRecord's own default unless the attribute is present and parses as a
  // boolean.
  if (parseAttributeBool(element.Attribute("reload"), reload)) record.reload = reload;

  // A script listed again for a side that already has it is ignored.
  ScriptHost& host = *server().scriptHost;
  // "client" goes only to the client lists, "server" only to the server lists, and "shared"
  // (neither test fails) to both.
  if (side != kSideServer) appendScript(host.clientScripts, host.clientScriptIndex, record);
  if (side != kSideClient) appendScript(host.serverScripts, host.serverScriptIndex, record);
}

void ServerConfig::parseModule(const TiXmlElement& element, const std::string& documentPath) {
  Logger& log = logger();
  const std::string loc = formatNodeLocation(documentPath, element);
  const char* src =
      requireAttribute(element, "src", documentPath, "module: missing source!", "<module src=\"path\" />");
  std::string type =
      requireAttribute(element, "type", documentPath, "module: missing side type!", "<module type=\"type\" />");
  toLower(type);
  std::string path = relativeToDocument(documentPath, src);
  // `flag` only receives the parsed value; required stays true when the attribute is absent or
  // unparsable.
  bool required = true;
  bool flag = true;
  if (parseAttributeBool(element.Attribute("required"), flag)) required = flag;
  const char* md5Attr = element.Attribute("md5");
  std::string md5 = md5Attr ? md5Attr : "";
  ScriptHost& host = *server().scriptHost;

  // The md5 is kept with its original case here; only server modules lower-case it below.
  if (type == "client") {
    // Client modules are the clients' own files: listed unchecked, as written.
    ModuleRecord record(path, kSideClient);
    record.required = required;
    record.md5 = md5;
    host.clientModules.push_back(std::move(record));
    return;
  }
  if (type != "server") {
    log.error("module: unknown side type! ", loc);
    failIn(documentPath);
  }

  // Server modules are shared objects here; a bare name gets the platform suffix.
  if (!fileExists(path) && !endsWith(path, ".so")) path += ".x64.so";
  // An optional module that is absent passes; with no md5 it is still listed below, with an md5
  // fileMd5 fails and it is skipped with a warning.
  if (required && !fileExists(path)) {
    log.error("module: source file '", path, "' doesn't exist! ", loc);
    failIn(documentPath);
  }
  // Its checksum is read to the end: a device or a pipe would never end.
  if (fileExists(path) && !isRegularFile(path)) {
    log.error("module: source file '", path, "' isn't a regular file! ", loc);
    failIn(documentPath);
  }
  // Lower-cased to match fileMd5's lower-case hex, so an attribute written in capitals still
  // compares equal.
  toLower(md5);
  // An empty or absent md5 skips the check, and the module is listed unverified.
  if (!md5.empty()) {
    std::optional<std::string> digest = fileMd5(path);
    if (!digest) {
      if (required) {
        log.error("Cannot read file \"", path, "\".");
        failIn(documentPath);
      }
      log.warn("optional module: ", path, " doesn't exists");
      return;
    }
    if (*digest != md5) {
      if (required) {
        log.error("Checksum mismatch! Module: ", path);
        failIn(documentPath);
      }
      log.warn("optional module: ", path, " won't be loaded because checksum is incorrect");
      return;
    }
  }
  ModuleRecord record(path, kSideServer);
  record.required = required;
  record.md5 = md5;
  host.serverModules.push_back(std::move(record));
}

namespace {

// The entries naming files relative to the working folder all require `src`,
// and what it names, when it exists, must be a regular file.
const char* requireSrc(const ServerConfig& config, const TiXmlElement& element, const std::string& documentPath,
                       const std::string& entry) {
  // Unlike <import>, <resource>, <script> and <module>, `src` is used as written, relative to the
  // working folder; a file that does not exist is left to the loader that opens it.
  const char* src = config.requireAttribute(element, "src", documentPath, entry + " -> mod: 'src' isn't set!",
                                            "<" + entry + " ... src=\"path\" />");
  if (fileExists(src) && !isRegularFile(src)) {
    config.logger().error(entry, " -> mod: file '", src, "' isn't a regular file! ",
              ServerConfig::formatNodeLocation(documentPath, element));
    ServerConfig::failIn(documentPath);
  }
  return src;
}

// Loads a name-list document into one of the registries; the registry writes
// its own lines when it refuses the list.
template <class Registry>
void loadNameList(Logger& log, const char* src, Registry& registry) {
  TiXmlDocument doc;
  std::string error;
  // A document that cannot be read or parsed fails with src itself as the failing document.
  if (!loadXmlFile(doc, src, error)) {
    log.warn("Failed to load ", src, ". Error: ", error, ServerConfig::formatParseLocation(src, doc));
    ServerConfig::failIn(src);
  }
  // No line is written here when the registry refuses the list.
  if (!registry.load(doc)) ServerConfig::failIn(src);
}

}  // namespace

void ServerConfig::parseData(const TiXmlElement& element, const std::string& documentPath) {
  Logger& log = logger();
  const char* src = requireSrc(*this, element, documentPath, "data");
  DataFile file;
  std::vector<jvx::DaedalusNPC> npcs;
  std::vector<jvx::DaedalusItem> items;
  DataFile::AnimationLists anims;
  // The reads short-circuit, so errorText reports the first step that failed and later records are
  // not read.
  if (!file.load(src) || !file.readNpcs(npcs) || !file.readItems(items) || !file.readAnims(anims)) {
    log.warn("Failed to load ", src, ". Error: ", file.errorText());
    failIn(src);
  }
  // Records whose index or name is taken stay counted; the results are not needed.
  for (const auto& npc : npcs) DaedalusRegistry::addNpc(npc);
  for (const auto& item : items) DaedalusRegistry::addItem(item);
  // Each name is added under its model, in list order.
  for (const auto& [model, names] : anims)
    for (const std::string& name : names) AniTable::add(model, name);
}

// mds and faceani differ only in the entry name used in messages and in the registry that takes
// the list.
void ServerConfig::parseMDS(const TiXmlElement& element, const std::string& documentPath) {
  loadNameList(logger(), requireSrc(*this, element, documentPath, "mds"), *server().mdsRegistry);
}

void ServerConfig::parseFaceAni(const TiXmlElement& element, const std::string& documentPath) {
  loadNameList(logger(), requireSrc(*this, element, documentPath, "faceani"), *server().faceAniRegistry);
}

// A way net the loader refuses fails with src as the failing document.
void ServerConfig::parseWayfile(const TiXmlElement& element, const std::string& documentPath) {
  const char* src = requireSrc(*this, element, documentPath, "wayfile");
  if (!server().wayNet->load(src)) failIn(src);
}
