// The benchmarks' main: Google Benchmark's own, except that standard output
// is kept for the results. Every socket transport writes its two fixed lines
// to descriptor 1, and the benchmarks make hundreds of them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#include <ostream>

int main(int argc, char** argv) {
    const int results = dup(STDOUT_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (results < 0 || nowhere < 0 || dup2(nowhere, STDOUT_FILENO) < 0) return 1;
    close(nowhere);
    __gnu_cxx::stdio_filebuf<char> buffer(results, std::ios::out);
    std::ostream out(&buffer);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Colours only for a terminal, as Google Benchmark's own main does.
    benchmark::ConsoleReporter console(isatty(results) != 0
                                           ? benchmark::ConsoleReporter::OO_ColorTabular
                                           : benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&out);
    console.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    out.flush();
    return 0;
}
