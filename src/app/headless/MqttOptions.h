#pragma once
// The runner's MQTT options, checked and turned into the link's settings
// before anything opens: the topic prefix and client id (with defaults from
// this host and the port), the QoS, and the password file.
#include <cstdint>
#include <optional>

#include "support/Types.h"
#include "transport/MqttSettings.h"

namespace velmaro {

struct MqttOptionTexts {
    std::optional<Text> topicPrefix;  // none: velmaro/HOSTNAME/PORTNAME
    uint32_t qos = 1;
    std::optional<Text> clientId;  // none: velmaro-HOSTNAME-PORTNAME
    Text user;
    Text passwordFile;
};

// Why the options cannot be used (empty: they can, and `settings` holds
// them). `devicePath`: the port's device, whose base name the defaults take.
Text ReadMqttOptions(const MqttOptionTexts& texts, const Text& devicePath, MqttSettings* settings);

// Why a topic prefix cannot be published to (empty: it can).
Text MqttTopicRefusal(const Text& prefix);

// The password in `path`, a file its owner alone may read or write; its
// first line, without the line end. False with `why` naming the file; the
// password itself is never put in `why`.
bool ReadPasswordFile(const Text& path, Text* password, Text* why);

}  // namespace velmaro
