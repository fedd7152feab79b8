/*
 * Checks the three-way merge that decides what a save writes into the white-list file. Each case
 * gives the file as it is now, the lines the window started from, the lines the window holds after
 * editing, and the expected result. Only the window's own additions and removals are applied to
 * the current file. Equal lines are counted one by one.
 */
#include "mainwindow/WhiteListFile.h"

#include <gtest/gtest.h>

namespace {

using TLines = std::vector<std::string>;

TEST(WhiteListFileTest, ASaveWritesOnlyTheWindowsOwnChangesIntoTheFileAsItIsNow) {
    // Current is the file now, Base what the window read, Edited what it holds at save, and
    // Written the expected merge.
    struct TCase {
        const char* Label;
        TLines Current, Base, Edited, Written;
    } cases[] = {
        {"another program's line stays", {"a", "b", "c"}, {"a", "b"}, {"a", "b", "n"}, {"a", "b", "c", "n"}},
        {"a line that another program removed stays removed", {"b"}, {"a", "b"}, {"a", "b", "n"}, {"b", "n"}},
        {"a line removed by both goes once", {"a"}, {"a", "b"}, {"a"}, {"a"}},
        {"one of two equal lines removed", {"n", "x", "n"}, {"n", "n"}, {"n"}, {"x", "n"}},
        {"a line added twice", {"x"}, {}, {"n", "n"}, {"x", "n", "n"}},
        {"the same lines in another order change nothing", {"a", "b", "c"}, {"a", "b"}, {"b", "a"}, {"a", "b", "c"}},
        {"lines compare byte for byte", {"A", "a"}, {"A", "a"}, {"A"}, {"A"}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(mainwindow::MergeWhiteListLines(c.Current, c.Base, c.Edited), c.Written) << c.Label;
}

}  // namespace
