/*
 * Builds a dialog whose tab control has a single page with one labelled edit; no signal is
 * connected and no drive is accessed here.
 */
#include "station/forms/tools/access_nand.h"

#include <QTabWidget>

#include "station/forms/tool_window_base.h"
#include "station/forms/vcl_widgets.h"

TAccessNandForm::TAccessNandForm(QWidget* parent) : QDialog(parent) {
  setObjectName("AccessNandForm");
  setWindowTitle("AccessNandForm");
  setFont(VclFont("Tahoma", -11));
  resize(677, 811);
  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setGeometry(0, 0, 673, 641);
  // Created without a parent because addTab reparents the page to the tab control, which then
  // deletes it.
  ReadTabSheet = new QWidget;
  ReadTabSheet->setObjectName("ReadTabSheet");
  PageControl1->addTab(ReadTabSheet, "Read");
  LabeledEdit1 = new TLabeledEdit(ReadTabSheet);
  LabeledEdit1->setObjectName("LabeledEdit1");
  LabeledEdit1->setCaption("CH :");
  PutLabelOnLeft(LabeledEdit1);
  LabeledEdit1->setGeometry(16, 16, 120, 22);
}
