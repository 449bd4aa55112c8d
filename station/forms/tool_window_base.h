// Helpers the station's small tool windows share: placing a window in the middle of the screen
// the way the class library does, the class library's font heights, and a labelled edit whose
// label stands on its left.
#pragma once

#include <QFont>
#include <QString>

class QWidget;
class TLabeledEdit;

// Left = (screen width - width) / 2, Top = (screen height - height) / 2.
void CentreOnScreen(QWidget* window);
// A font of the family with the class library's (negative) height in pixels.
QFont VclFont(const QString& family, int height, bool bold = false);
// Puts the edit's label on its left instead of above it.
void PutLabelOnLeft(TLabeledEdit* edit);
