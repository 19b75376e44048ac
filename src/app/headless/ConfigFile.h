#pragma once
// The headless runner's configuration file: one "name = value" a line, the
// long option names without dashes, read into the same options as the command
// line (which wins). A mistake in the file names the file and its line.
// Thread contract: one parse at a time, on the thread that parses.
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace velmaro {

struct ConfigLine;  // where each setting of the file came from

class ConfigFile {
public:
    // Adds --config to `app`, with this file's reader.
    explicit ConfigFile(CLI::App& app);

    // `message`, a one-line refusal of the parse, with the file's name and
    // line put in front when the refused setting came from the file.
    std::string Locate(const std::string& message, int argc, const char* const* argv) const;

private:
    CLI::Option* m_option = nullptr;
    std::shared_ptr<std::vector<ConfigLine>> m_lines;
};

}  // namespace velmaro
