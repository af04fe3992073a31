#pragma once
// Shared by the fuzz targets: a scratch folder per process for readers that
// take file paths, and a logger that writes nowhere.
#include <cstddef>
#include <cstdint>
#include <string>

// A fresh folder made once per process; the working directory moves there so
// relative paths in the input stay inside it.
const std::string& scratchDir();
// Writes bytes to `name` inside the scratch folder and returns its path.
std::string writeScratchFile(const std::string& name, const uint8_t* data, size_t size);

class Logger;
// A logger whose console and file output are thrown away.
Logger& quietLogger();
