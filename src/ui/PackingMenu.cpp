/*
 * Adds two checkable entries, idle-gap packing and frame view, to a context menu. Triggering an
 * entry writes to the document, and the menu rereads the document's state each time it is about to
 * show, so the checks follow changes made elsewhere. InstallPackingMenu finds the serial receive
 * settings group by its caption and gives that group the menu.
 */
#include "ui/PackingMenu.h"

#include <QAction>
#include <QGroupBox>
#include <QMenu>

#include "bridge/VelmaroDoc.h"

namespace velmaro {
namespace {

// The caption of the group whose context menu carries the entries.
constexpr char kSerialReceiveSettings[] = "串口接收区设置";

}  // namespace

void AddPackingEntries(QMenu* menu, CVelmaroDoc& doc) {
    // After what the menu holds, so its own entries keep their places.
    if (!menu->actions().isEmpty()) menu->addSeparator();
    auto* idleGap = new QAction(QString::fromUtf8(kIdleGapItem), menu);
    idleGap->setObjectName(QString::fromUtf8(kIdleGapAction));
    idleGap->setCheckable(true);
    auto* frameView = new QAction(QString::fromUtf8(kFrameViewItem), menu);
    frameView->setObjectName(QString::fromUtf8(kFrameViewAction));
    frameView->setCheckable(true);
    menu->addAction(idleGap);
    menu->addAction(frameView);

    QObject::connect(idleGap, &QAction::triggered, menu, [&doc](bool on) {
        // Unchecking always selects FixedTick, not whatever mode was in place before.
        doc.SetPacking(on ? PackingMode::IdleGap : PackingMode::FixedTick);
    });
    QObject::connect(frameView, &QAction::triggered, menu,
                     [&doc](bool on) { doc.SetFrameView(on); });
    QObject::connect(menu, &QMenu::aboutToShow, menu, [&doc, idleGap, frameView] {
        idleGap->setChecked(doc.GetPacking() == PackingMode::IdleGap);
        frameView->setChecked(doc.GetFrameView());
    });
}

QMenu* InstallPackingMenu(QWidget* form, CVelmaroDoc& doc) {
    for (QGroupBox* group : form->findChildren<QGroupBox*>()) {
        if (group->title() != QString::fromUtf8(kSerialReceiveSettings)) continue;
        // The menu is parented to the group, so it goes with the group; doc is captured by
        // reference and must outlive both.
        auto* menu = new QMenu(group);
        AddPackingEntries(menu, doc);
        group->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(group, &QWidget::customContextMenuRequested, menu,
                         [group, menu](const QPoint& at) { menu->popup(group->mapToGlobal(at)); });
        return menu;
    }
    // No group has the caption, so no menu is installed.
    return nullptr;
}

}  // namespace velmaro
