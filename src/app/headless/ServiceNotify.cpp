#include "app/headless/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace velmaro {
namespace {

void Tell(const Text& state) {
    // unset_environment 0: NOTIFY_SOCKET is kept, the runner tells more than
    // once. A failure to tell (no manager listening) changes nothing about
    // relaying, so its result is not looked at.
    sd_notify(0, state.c_str());
}

// One line each: a newline inside would start a new assignment.
Text OneLine(Text text) {
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return text;
}

}  // namespace

void TellServiceReady() { Tell("READY=1\nSTATUS=relaying"); }

void TellServiceStatus(const Text& status) { Tell("STATUS=" + OneLine(status)); }

void TellServiceStopping() { Tell("STOPPING=1\nSTATUS=stopping"); }

}  // namespace velmaro
