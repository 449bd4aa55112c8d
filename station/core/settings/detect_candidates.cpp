/*
 * Defines the shared candidate count with its two parallel arrays and zeroes all three together,
 * leaving an empty list.
 */
#include "station/core/settings/detect_candidates.h"

#include <cstring>

int DetectCandidateCount = 0;
int DetectCandidateVendor[kMaxDetectCandidates] = {};
int DetectCandidateType[kMaxDetectCandidates] = {};

void ResetDetectCandidates() {
  DetectCandidateCount = 0;
  std::memset(DetectCandidateVendor, 0, sizeof DetectCandidateVendor);
  std::memset(DetectCandidateType, 0, sizeof DetectCandidateType);
}
