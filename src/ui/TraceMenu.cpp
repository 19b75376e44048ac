/*
 * Adds a trace entry whose text tracks the view's trace: set at creation, on each
 * TraceStateChanged, and whenever the menu is about to show.
 */
#include "ui/TraceMenu.h"

#include <QAction>
#include <QMenu>

#include "ui/VelmaroView.h"

namespace velmaro {

void AddTraceEntry(QMenu* menu, CVelmaroView& view) {
    if (!menu->actions().isEmpty()) menu->addSeparator();
    auto* entry = new QAction(menu);
    entry->setObjectName(QString::fromUtf8(kTraceAction));
    menu->addAction(entry);
    const auto show = [entry](bool running) {
        entry->setText(QString::fromUtf8(running ? kStopTraceItem : kStartTraceItem));
    };
    show(view.IsTracing());
    // The view is captured by reference, so it must outlive the menu.
    QObject::connect(entry, &QAction::triggered, menu, [&view] { view.OnTraceCommand(); });
    QObject::connect(&view, &CVelmaroView::TraceStateChanged, entry, show);
    QObject::connect(menu, &QMenu::aboutToShow, entry, [&view, show] { show(view.IsTracing()); });
}

}  // namespace velmaro
