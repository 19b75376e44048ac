/*
 * Fills MqttSettings from the MQTT option texts. The topic prefix and client id default to names
 * built from the host name and the device's base name. The prefix is checked against MQTT topic
 * rules, and a password may be read from the first line of a private regular file. ReadMqttOptions
 * returns an empty text on success, or else one error line naming the option. It stops at the
 * first refusal, so settings may already be partly filled when it fails.
 */
#include "app/headless/MqttOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "support/PrivateFile.h"
#include "support/SystemError.h"

namespace velmaro {
namespace {

// A password is a line, not a file's worth.
constexpr size_t kLongestPassword = 4096;
// MQTT's topics are at most 65535 bytes; the longest suffix is "/state".
constexpr size_t kLongestPrefix = 65535 - 6;

Text HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even when
    // truncated; on failure or an empty name, "localhost" is used.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

Text BaseName(const Text& path) {
    const size_t slash = path.rfind('/');
    // With no slash the whole path is the name, so "/dev/ttyS0" gives "ttyS0" and "COM1" stays
    // "COM1".
    return slash == Text::npos ? path : path.substr(slash + 1);
}

}  // namespace

Text MqttTopicRefusal(const Text& prefix) {
    if (prefix.empty()) return "--mqtt-topic: must not be empty";
    if (prefix.find_first_of("+#") != Text::npos) {
        return "--mqtt-topic: + and # are wildcards, for subscribers only: " + prefix;
    }
    if (prefix.find('\0') != Text::npos) return "--mqtt-topic: must not hold a NUL character";
    // A trailing slash would make an empty topic level, as in "a//rx".
    if (prefix.back() == '/') return "--mqtt-topic: must not end with /: " + prefix;
    if (prefix.size() > kLongestPrefix) return "--mqtt-topic: longer than a topic may be";
    return {};
}

bool ReadPasswordFile(const Text& path, Text* password, Text* why) {
    // O_NOFOLLOW refuses a symbolic link as the file itself, and O_CLOEXEC keeps the descriptor
    // out of started programs.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int error = errno;
        *why = "--mqtt-password-file: cannot read " + path + ": " + DescribeErrno(error);
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        *why = "--mqtt-password-file: " + path + " is not a regular file";
        return false;
    }
    // A non-empty text is the refusal, returned as it stands.
    const Text shared = NotPrivateBecause(status.st_mode, "--mqtt-password-file: " + path, path);
    if (!shared.empty()) {
        close(fd);
        *why = shared;
        return false;
    }
    // Two bytes more than the longest password are enough to tell a 4096-byte line ending in
    // "\r\n" from a longer line; nothing past the buffer is ever read.
    Text content(kLongestPassword + 2, '\0');
    size_t filled = 0;
    for (;;) {
        const ssize_t count = read(fd, content.data() + filled, content.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            const int error = errno;
            close(fd);
            *why = "--mqtt-password-file: cannot read " + path + ": " + DescribeErrno(error);
            return false;
        }
        // Reading ends at end of file or once the buffer is full, whichever comes first.
        if (count == 0 || filled + static_cast<size_t>(count) == content.size()) {
            filled += static_cast<size_t>(count);
            break;
        }
        filled += static_cast<size_t>(count);
    }
    close(fd);
    content.resize(filled);
    // Only the first line counts, ended by either CR or LF.
    const size_t lineEnd = content.find_first_of("\r\n");
    if (lineEnd != Text::npos) content.resize(lineEnd);
    if (content.size() > kLongestPassword) {
        *why = "--mqtt-password-file: the first line of " + path + " is longer than " +
               std::to_string(kLongestPassword) + " bytes";
        return false;
    }
    if (content.empty()) {
        *why = "--mqtt-password-file: " + path + " holds no password on its first line";
        return false;
    }
    *password = std::move(content);
    return true;
}

Text ReadMqttOptions(const MqttOptionTexts& texts, const Text& devicePath, MqttSettings* settings) {
    const Text host = HostName();
    const Text portName = BaseName(devicePath);
    // With host "box" and device "/dev/ttyS0", the default prefix is "velmaro/box/ttyS0".
    settings->topicPrefix = texts.topicPrefix.value_or("velmaro/" + host + "/" + portName);
    if (Text refusal = MqttTopicRefusal(settings->topicPrefix); !refusal.empty()) {
        // A host or port name with a wildcard in it: the user must choose.
        return texts.topicPrefix ? refusal
                                 : refusal +
                                       " (the default from this host and port; give "
                                       "--mqtt-topic)";
    }
    settings->qos = static_cast<int32_t>(texts.qos);
    // The same host and port give the same id at every start, so the
    // broker finds the session it kept.
    settings->clientId = texts.clientId.value_or("velmaro-" + host + "-" + portName);
    if (settings->clientId.empty()) return "--mqtt-client-id: must not be empty";
    // 65535 bytes is the longest string MQTT can carry.
    if (settings->clientId.size() > 65535) return "--mqtt-client-id: longer than an id may be";
    settings->user = texts.user;
    if (!texts.passwordFile.empty()) {
        // A password is refused without a user name to go with it.
        if (texts.user.empty()) return "--mqtt-password-file: needs --mqtt-user";
        Text why;
        if (!ReadPasswordFile(texts.passwordFile, &settings->password, &why)) return why;
    }
    return {};
}

}  // namespace velmaro
