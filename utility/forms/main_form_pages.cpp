// The information pages a refresh draws (SMART at step 13; SSD, flash, erase count and firmware
// parameters at step 15) and the worker's bad-block step.
#include "utility/forms/main_form.h"

void TMainForm::ShowSMARTInfo(const ellisk::DriveContext&, BYTE*) {}
void TMainForm::ShowSSDInfo(const ellisk::DriveContext&, BYTE*) {}
void TMainForm::ShowEraseCount(const ellisk::DriveContext&, BYTE*) {}
void TMainForm::ShowFWParamInfo(const ellisk::DriveContext&, BYTE*) {}
ellisk::BadBlockStep TMainForm::BadBlockStepFor(const ellisk::DriveContext&) { return {}; }
