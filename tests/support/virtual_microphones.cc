#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "tests/support/server_processes.h"
#include "tests/support/sound_server.h"

// The microphones a test adds to a server beyond virtual_mic: remaps of
// null_out's monitor, and pipe sources it writes to itself.

namespace halvora::test {

namespace fs = std::filesystem;
using namespace server;

std::optional<uint32_t> SoundServer::addMicrophone(const std::string& name,
                                                   const std::string& description) {
  return loadModule("module-remap-source",
                    "master=null_out.monitor source_name=" + name +
                        " source_properties=device.description=" + description);
}

bool SoundServer::removeSource(const std::string& name) {
  std::optional<uint32_t> module = findModule("source_name=" + name + " ");
  if (!module) module = findModule("source_name=" + name + "\t");
  return module && unloadModule(*module);
}

std::optional<uint32_t> SoundServer::findModule(const std::string& needle) {
  CommandResult result = pactl({"list", "short", "modules"});
  if (result.status != 0) return std::nullopt;
  std::stringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(needle) != std::string::npos) return leadingNumber(line);
  }
  return std::nullopt;
}

std::optional<uint32_t> SoundServer::sourceIndex(const std::string& name) {
  CommandResult result = pactl({"list", "short", "sources"});
  if (result.status != 0) return std::nullopt;
  std::stringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream fields(line);
    std::string index, sourceName;
    if (std::getline(fields, index, '\t') && std::getline(fields, sourceName, '\t') &&
        sourceName == name) {
      return leadingNumber(index);
    }
  }
  return std::nullopt;
}

PipeSource::PipeSource(SoundServer& server, const std::string& name, const std::string& description)
    : server_(server) {
  folder_ =
      (fs::temp_directory_path() / ("halvora-" + name + "-" + std::to_string(::getpid()))).string();
  std::error_code ignored;
  fs::create_directories(folder_, ignored);
  fifo_ = folder_ + "/mic.fifo";
  module_ = server_.loadModule("module-pipe-source", "source_name=" + name + " file=" + fifo_ +
                                                         " format=s16le rate=16000 channels=1"
                                                         " source_properties=device.description=" +
                                                         description);
}

PipeSource::~PipeSource() {
  remove();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

bool PipeSource::remove() {
  if (!module_) return true;
  const bool removed = server_.unloadModule(*module_);
  module_.reset();
  return removed;
}

}  // namespace halvora::test
