// What a monitor pane costs the UI thread for each shape of text it may hold:
// a QPlainTextEdit set up like the form's panes (wrapped at its width, on
// Qt's offscreen platform), shown at a pane's size. Hex text has no line
// breaks of its own, and a text widget lays out a whole paragraph at once,
// in a time that grows faster than its length; text in short lines is laid
// out only where it is seen. Compared: one hex line, hex in lines of 8 to 64
// groups, and the character form of random bytes (a line break every 256
// bytes on average).
//   PaneShowsNewest: a refresh that replaces the pane's text by its newest
//     part, at the pane's capacity (what each 200 ms tick does at 1 MB/s),
//     and at 256 Ki characters for comparison.
//   PaneAppends: a refresh that appends 2 KB of bytes (6 Ki characters in
//     hex) to a pane half full.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <memory>
#include <random>
#include <string>

#include "ui/VelmaroView.h"

namespace {

constexpr int kCapacity = velmaro::CVelmaroView::kPaneCapacity;
// The text shapes compared: hex with this many groups to a line (0: no line
// breaks at all, as the stream records it), or the character form.
constexpr int64_t kCharacters = -1;

std::string ShapeName(int64_t shape) {
    if (shape == kCharacters) return "characters";
    if (shape == 0) return "one hex line";
    return "hex, " + std::to_string(shape) + " groups a line";
}

// At least `size` characters of the given shape, from random bytes.
QString Sample(int64_t shape, int size) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::mt19937 random(11);
    if (shape == kCharacters) {
        QByteArray bytes;
        while (bytes.size() < size) bytes.append(static_cast<char>(random()));
        return QString::fromUtf8(bytes);
    }
    QString text;
    text.reserve(size + 64);
    for (int64_t group = 1; text.size() < size; ++group) {
        const auto byte = static_cast<uint8_t>(random());
        text.append(QChar(kDigits[byte >> 4])).append(QChar(kDigits[byte & 0x0F])).append(' ');
        if (shape > 0 && group % shape == 0) text.append('\n');
    }
    return text;
}

// A pane as the form makes it: 273 x 257 dialog units at 96 DPI.
std::unique_ptr<QPlainTextEdit> MakePane() {
    auto pane = std::make_unique<QPlainTextEdit>();
    pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pane->setUndoRedoEnabled(false);
    pane->resize(410, 418);
    pane->show();
    return pane;
}

// Lays out and paints what is due now, as the event loop would after a tick.
void Settle(QPlainTextEdit& pane) {
    pane.ensureCursorVisible();
    pane.viewport()->repaint();
    QApplication::processEvents();
}

void PaneShowsNewest(benchmark::State& state) {
    state.SetLabel(ShapeName(state.range(0)));
    const QString text = Sample(state.range(0), static_cast<int>(state.range(1)));
    auto pane = MakePane();
    for (auto _ : state) {
        pane->setPlainText(text);
        pane->moveCursor(QTextCursor::End);
        Settle(*pane);
    }
}
BENCHMARK(PaneShowsNewest)
    ->ArgNames({"shape", "characters"})
    ->ArgsProduct({{0, 8, 16, 32, 64, kCharacters}, {kCapacity, 256 * 1024}})
    ->Unit(benchmark::kMillisecond);

void PaneAppends(benchmark::State& state) {
    state.SetLabel(ShapeName(state.range(0)));
    const QString held = Sample(state.range(0), kCapacity / 2);
    const QString batch = Sample(state.range(0), state.range(0) == kCharacters ? 2048 : 6144);
    auto pane = MakePane();
    for (auto _ : state) {
        state.PauseTiming();
        pane->setPlainText(held);
        pane->moveCursor(QTextCursor::End);
        Settle(*pane);
        state.ResumeTiming();
        pane->insertPlainText(batch);
        Settle(*pane);
    }
}
BENCHMARK(PaneAppends)
    ->ArgName("shape")
    ->Args({0})
    ->Args({16})
    ->Args({32})
    ->Args({kCharacters})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
