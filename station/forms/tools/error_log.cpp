/*
 * Displays the error lines of one port in a read-only memo. The caller sets the port and device
 * number before showing the window, because each show builds the title and text anew from them. A
 * port without entries leaves the memo empty.
 */
#include "station/forms/tools/error_log.h"

#include <QPlainTextEdit>

#include "qxlib/base/trace.h"
#include "station/core/tools/tool_windows.h"
#include "station/forms/tool_window_base.h"

TErrorLogForm::TErrorLogForm(QWidget* parent) : QDialog(parent) {
  setObjectName("ErrorLogForm");
  setWindowTitle("Error Log");
  setFont(VclFont("Tahoma", -11));
  setFixedSize(644, 471);
  setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
  ErrLogMemo = new QPlainTextEdit("Error Log Memo", this);
  ErrLogMemo->setObjectName("ErrLogMemo");
  ErrLogMemo->setGeometry(8, 8, 628, 455);
  ErrLogMemo->setReadOnly(true);
  ErrLogMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  ErrLogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  ErrLogMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  CentreOnScreen(this);
}

void TErrorLogForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TErrorLogForm::FormShow() {
  DebugPrint("######### - ErrorLog - FormShow - Port %d\n", m_nPort);
  setWindowTitle(QString("Error Log Device %1, Port %2").arg(m_nDeviceNum).arg(m_nPort));
  ErrLogMemo->clear();
  const std::vector<std::string> entries = station::ErrorLogLines(m_nPort);
  if (entries.empty()) return;
  std::string text = station::ErrorLogText(entries);
  // The memo would show a final line break as an extra empty line: "a\nb\n" becomes "a\nb" and
  // fills two lines. Only one break is removed.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  ErrLogMemo->setPlainText(QString::fromLocal8Bit(text.c_str()));
}
