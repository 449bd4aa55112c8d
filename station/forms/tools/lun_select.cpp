/*
 * Lets the user tick LUNs in a grid that is created once for the largest possible die map. Each
 * show sizes the window and reveals panels and boxes according to the global gLunStatus, then
 * loads the ticks from it. Closing runs through done, which copies the ticks back before the
 * dialog ends. The bounds in gLunStatus should stay the same between show and close, as both ends
 * derive their loops from it.
 */
#include "station/forms/tools/lun_select.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>

#include "qxlib/base/trace.h"
#include "station/core/tools/tool_windows.h"
#include "station/forms/tool_window_base.h"

using station::gLunStatus;

TLunSelectForm::TLunSelectForm(QWidget* parent) : QDialog(parent) {
  setObjectName("LunSelectForm");
  setWindowTitle("LunSelectForm");
  setFont(VclFont("Tahoma", -11));
  resize(644, 422);
  for (int ch = 0; ch < kMaxChannels; ++ch) {
    for (int ce = 0; ce < kMaxCEs; ++ce) {
      auto* panel = new QFrame(this);
      panel->setObjectName(QString("Panel%1%2").arg(ch).arg(ce));
      panel->setFrameShape(QFrame::Panel);
      panel->setFrameShadow(QFrame::Raised);
      // Channels run across and CEs down: channel 2, CE 1 lands at x = 2 * 120 + 10 = 250, y = 1 *
      // 60 + 10 = 70.
      panel->setGeometry(ch * 120 + 10, ce * 60 + 10, 100, 50);
      panel->hide();
      auto* label = new QLabel(QString("Ch %1/Ce %2").arg(ch).arg(ce), panel);
      label->setObjectName(QString("Label%1%2").arg(ch).arg(ce));
      label->move(15, 5);
      for (int lun = 0; lun < kMaxLuns; ++lun) {
        auto* box = new QCheckBox(panel);
        box->setObjectName(QString("CheckBox%1%2%3").arg(ch).arg(ce).arg(lun));
        box->setGeometry(lun * 20 + 15, 25, 17, 17);
        box->hide();
        CheckBox[ch][ce][lun] = box;
      }
      Panel[ch][ce] = panel;
      Label[ch][ce] = label;
    }
  }
}

void TLunSelectForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TLunSelectForm::FormShow() {
  const auto [width, height] = station::LunWindowSize(gLunStatus);
  setFixedSize(width, height);
  CentreOnScreen(this);
  DebugPrint("######### - gLunStatus.ChNum is %d\n", gLunStatus.ChNum);
  DebugPrint("######### - gLunStatus.CeNum is %d\n", gLunStatus.CeNum);
  DebugPrint("######### - gLunStatus.DiePerCe is %d\n", gLunStatus.DiePerCe);
  for (int ch = 0; ch < kMaxChannels; ++ch) {
    for (int ce = 0; ce < kMaxCEs; ++ce) {
      DebugPrint("######### - gLunStatus.ChCeSelect[%d][%d] is %d\n", ch, ce, gLunStatus.ChCeSelect[ch][ce]);
      // All positions are visited, not just those in use, so a panel shown for an earlier die map
      // disappears when its entry is now 0.
      Panel[ch][ce]->setVisible(gLunStatus.ChCeSelect[ch][ce] != 0);
    }
  }
  const int luns = station::ClampedLunBounds(gLunStatus).luns;
  for (int ch = 0; ch < kMaxChannels; ++ch) {
    for (int ce = 0; ce < kMaxCEs; ++ce) {
      for (int lun = 0; lun < luns; ++lun) {
        DebugPrint("######### - gLunStatus.LunSelect[%d][%d][%d] is %d\n", ch, ce, lun, gLunStatus.LunSelect[ch][ce][lun]);
        // A box inside a hidden panel stays out of sight until the panel itself is shown, so
        // unselected positions need no test here.
        CheckBox[ch][ce][lun]->setVisible(true);
        CheckBox[ch][ce][lun]->setChecked(gLunStatus.LunSelect[ch][ce][lun] != 0);
      }
    }
  }
}

// Entries outside the clamped bounds keep their values. Inside them, any nonzero entry comes back
// as 1 if its box is still ticked.
void TLunSelectForm::FormClose() {
  const station::LunBounds b = station::ClampedLunBounds(gLunStatus);
  for (int ch = 0; ch < b.channels; ++ch) {
    for (int ce = 0; ce < b.ces; ++ce) {
      for (int lun = 0; lun < b.luns; ++lun) {
        gLunStatus.LunSelect[ch][ce][lun] = CheckBox[ch][ce][lun]->isChecked() ? 1 : 0;
        DebugPrint("######### - gLunStatus.LunSelect[%d][%d][%d] is %d\n", ch, ce, lun, gLunStatus.LunSelect[ch][ce][lun]);
      }
    }
  }
}

void TLunSelectForm::done(int result) {
  // The flag keeps a nested call of done from storing the boxes a second time.
  if (!closing_) {
    closing_ = true;
    // Stored before QDialog::done, which hides the window and reports the result, so whoever waits
    // for the dialog finds gLunStatus already updated.
    FormClose();
    closing_ = false;
  }
  QDialog::done(result);
}
