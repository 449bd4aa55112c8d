// The flash types that matched the last Auto Detect, kept with the flash list: written by the
// auto detection, shown and chosen from by the detection result window.
#pragma once

inline constexpr int kMaxDetectCandidates = 50;
extern int DetectCandidateCount;
extern int DetectCandidateVendor[kMaxDetectCandidates];  // item index of the vendor combo box
extern int DetectCandidateType[kMaxDetectCandidates];    // index of the record within its vendor
void ResetDetectCandidates();
