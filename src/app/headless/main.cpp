#include <signal.h>

#include <cstdio>

#include "app/headless/HeadlessOptions.h"
#include "app/headless/HeadlessRunner.h"

int main(int argc, char** argv) {
    // Before any thread exists, so the workers inherit the blocked mask.
    velmaro::BlockStopSignals();
    // Standard output is for whoever reads the counts; when that reader goes
    // away (`velmaro-headless ... | head -1`) a write must fail with EPIPE,
    // not kill the bridge before its ordered close.
    signal(SIGPIPE, SIG_IGN);
    const velmaro::ParseOutcome parsed = velmaro::ParseHeadlessOptions(argc, argv);
    if (!parsed.options) {
        if (!parsed.output.empty()) std::fputs(parsed.output.c_str(), stdout);
        if (!parsed.error.empty()) std::fprintf(stderr, "%s\n", parsed.error.c_str());
        return parsed.exitCode;
    }
    return velmaro::RunHeadless(*parsed.options);
}
