// The download server's request handling (routing, mounts, path resolution,
// tokens, byte ranges) on arbitrary requests, without sockets. Input lines:
// method, path, then "name: value" headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "fuzz_support.h"
#include "server/http_server.h"

namespace {

CHttpServer& server() {
  static CHttpServer* s = [] {
    const std::string root = scratchDir();
    std::filesystem::create_directories(root + "/internal");
    std::filesystem::create_directories(root + "/public");
    std::ofstream(root + "/internal/data.bin", std::ios::binary) << std::string(3000, 'd');
    std::ofstream(root + "/public/config.xml", std::ios::binary) << "<config/>";
    auto* server = new CHttpServer();
    server->setProtectedMountPoint("/", root + "/internal", [](const HttpRequest& req, HttpResponse& res) {
      if (req.getHeaderValue("Authorization") == "Bearer token") return true;
      res.status = 401;
      return false;
    });
    server->setMountPoint("/", root + "/public");
    server->Get("/ping", handlePing);
    return server;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  HttpRequest req;
  req.remoteAddress = "127.0.0.1";
  size_t start = 0;
  for (int line = 0; start <= text.size() && line < 32; ++line) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (line == 0) {
      req.method = std::string(part);
    } else if (line == 1) {
      req.path = std::string(part);
    } else {
      const size_t colon = part.find(':');
      if (colon != std::string_view::npos)
        req.headers.emplace_back(std::string(part.substr(0, colon)), std::string(part.substr(colon + 1)));
    }
    start = end + 1;
  }
  HttpResponse res;
  if (server().routing(req, res) && res.file) {
    if (res.contentLength > 3000) std::abort();  // never more than the file
    char block[1024];
    for (uint64_t at = 0; at < res.contentLength;) {
      const ssize_t n = pread(res.file.get(), block, sizeof block, static_cast<off_t>(at));
      if (n <= 0) break;
      at += static_cast<uint64_t>(n);
    }
  }
  return 0;
}
