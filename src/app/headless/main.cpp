#include <cstdio>

#include "app/headless/HeadlessOptions.h"
#include "app/headless/HeadlessRunner.h"

int main(int argc, char** argv) {
    // Before any thread exists, so the workers inherit the blocked mask.
    velmaro::BlockStopSignals();
    const velmaro::ParseOutcome parsed = velmaro::ParseHeadlessOptions(argc, argv);
    if (!parsed.options) {
        if (!parsed.output.empty()) std::fputs(parsed.output.c_str(), stdout);
        if (!parsed.error.empty()) std::fprintf(stderr, "%s\n", parsed.error.c_str());
        return parsed.exitCode;
    }
    return velmaro::RunHeadless(*parsed.options);
}
