/*
 * Checks where messages go: a living MessageRecorder collects them with text and caption, and
 * after it is destroyed ShowMessage writes a trace line with the caption in brackets.
 */
#include "qxlib/config/notifier.h"

#include <gtest/gtest.h>

#include "tests/support/message_recorder.h"
#include "tests/support/trace_capture.h"

TEST(Notifier, RecorderSeesMessagesAndDefaultGoesToTrace) {
  {
    MessageRecorder recorder;
    qx::ShowMessage("No Zuz ID code file!", "Error");
    ASSERT_EQ(recorder.Messages().size(), 1u);
    EXPECT_EQ(recorder.Messages()[0].text, "No Zuz ID code file!");
    EXPECT_EQ(recorder.Messages()[0].caption, "Error");
  }
  TraceCapture trace;
  qx::ShowMessage("gone to trace", "Error");
  EXPECT_TRUE(trace.Contains("[Error] gone to trace\n"));
}
