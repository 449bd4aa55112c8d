/*
 * Stateless layout helpers that work directly on the widget passed in, so a window needs its final
 * size before it is centred.
 */
#include "station/forms/tool_window_base.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QWidget>

#include "station/forms/vcl_widgets.h"

void CentreOnScreen(QWidget* window) {
  const QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->geometry();
  window->move((area.width() - window->width()) / 2, (area.height() - window->height()) / 2);
}

QFont VclFont(const QString& family, int height, bool bold) {
  QFont font(family);
  // Qt takes only positive pixel sizes, so -11 and 11 both give 11.
  font.setPixelSize(height < 0 ? -height : height);
  font.setBold(bold);
  return font;
}

void PutLabelOnLeft(TLabeledEdit* edit) {
  // A widget keeps its first layout, so the old one must go first; its child widgets survive.
  delete edit->layout();
  auto* layout = new QHBoxLayout(edit);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  edit->label()->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(edit->label());
  layout->addWidget(edit->edit(), 1);
}
