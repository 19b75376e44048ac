#include "app/headless/ConfigFile.h"

#include <CLI/CLI.hpp>
#include <optional>
#include <sstream>

namespace velmaro {

// Where each setting of the file came from, so that an error names the line
// to mend.
struct ConfigLine {
    std::string name;
    size_t number;
};

namespace {

// CLI11's own reader, one line at a time: it would take a line without "=" as
// a switch set to "true" (so "port" alone set the port to "true"), quietly skip
// a line shorter than three characters, open sections, and let a second
// "baud = ..." line be ignored without a word. Here each of those is an error
// that names its line; everything else is CLI11's reading of the line.
class LineConfig : public CLI::ConfigBase {
public:
    explicit LineConfig(std::shared_ptr<std::vector<ConfigLine>> lines)
        : m_lines(std::move(lines)) {}

    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
        std::vector<CLI::ConfigItem> settings;
        std::string line;
        for (size_t number = 1; std::getline(input, line); ++number) {
            const std::string text = CLI::detail::trim_copy(line);
            if (text.empty() || text.front() == '#' || text.front() == ';') continue;
            const size_t equals = text.find('=');
            if (equals == std::string::npos ||
                CLI::detail::trim_copy(text.substr(0, equals)).empty()) {
                throw CLI::ConfigError(AtLine(number) + "expected name = value: " + text);
            }
            if (text.front() == '-') {
                throw CLI::ConfigError(AtLine(number) +
                                       "write the option's name without dashes: " + text);
            }
            std::istringstream one(text);
            std::vector<CLI::ConfigItem> read = CLI::ConfigBase::from_config(one);
            for (CLI::ConfigItem& item : read) {
                if (!item.parents.empty())
                    throw CLI::ConfigError(AtLine(number) + "unknown option " + item.fullname());
                if (item.name == "config")
                    throw CLI::ConfigError(AtLine(number) + "a config file cannot name another");
                const bool repeatable = item.name == "capture" || item.name == "allow";
                for (const ConfigLine& earlier : *m_lines) {
                    if (earlier.name == item.name && !repeatable) {
                        throw CLI::ConfigError(AtLine(number) + item.name +
                                               " given twice (also line " +
                                               std::to_string(earlier.number) + ")");
                    }
                }
                m_lines->push_back({item.name, number});
                if (repeatable && !settings.empty() && settings.back().name == item.name) {
                    settings.back().inputs.insert(settings.back().inputs.end(), item.inputs.begin(),
                                                  item.inputs.end());
                } else {
                    settings.push_back(std::move(item));
                }
            }
        }
        return settings;
    }

private:
    static std::string AtLine(size_t number) { return "line " + std::to_string(number) + ": "; }
    std::shared_ptr<std::vector<ConfigLine>> m_lines;
};

// CLI11 names the option but not the line of the file it came from. An option
// given on the command line wins over the file (the file's line is then not
// read), so a complaint about it is the command line's: nothing is returned.
std::optional<size_t> ConfigLineOf(const std::string& message, const std::vector<ConfigLine>& lines,
                                   int argc, const char* const* argv) {
    for (const ConfigLine& line : lines) {
        const std::string option = "--" + line.name;
        const bool named = message.rfind(option + ":", 0) == 0 ||
                           message.rfind(line.name + ":", 0) == 0 ||
                           message.find(option + " ") != std::string::npos ||
                           message == "INI was not able to parse " + line.name;
        if (!named) continue;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == option || arg.rfind(option + "=", 0) == 0) return std::nullopt;
        }
        return line.number;
    }
    return std::nullopt;
}

}  // namespace

ConfigFile::ConfigFile(CLI::App& app) : m_lines(std::make_shared<std::vector<ConfigLine>>()) {
    app.config_formatter(std::make_shared<LineConfig>(m_lines));
    app.allow_config_extras(CLI::config_extras_mode::error);  // a misspelt name is not skipped
    m_option = app.set_config("--config", "",
                              "Read options from FILE: one \"name = value\" a line, the long "
                              "option names without dashes; the command line wins");
}

std::string ConfigFile::Locate(const std::string& message, int argc,
                               const char* const* argv) const {
    if (m_option->count() == 0) return message;
    // The reader's own refusals already say "line N: ".
    if (message.rfind("line ", 0) == 0) return m_option->as<std::string>() + " " + message;
    if (const auto number = ConfigLineOf(message, *m_lines, argc, argv)) {
        return m_option->as<std::string>() + " line " + std::to_string(*number) + ": " + message;
    }
    return message;
}

}  // namespace velmaro
