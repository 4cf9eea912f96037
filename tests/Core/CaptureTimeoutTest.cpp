// A capture whose peer goes silent past the read time-out.
#include <gtest/gtest.h>

#include "tests/Core/ScriptedIOHandler.h"

TEST(CaptureLines, TimeOutFailsInsteadOfStoringBlankLines) {
    TScriptedIOHandler h;
    h.KeepOpen = true;  // the script runs dry: every further read times out
    h.Feed("a\r\n..b\r\n");
    TStrings lines;
    EXPECT_THROW(h.CaptureLines(lines), EIdReadTimeout);
    EXPECT_EQ(lines, (TStrings{"a", ".b"}));
}
