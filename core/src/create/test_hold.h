// test_hold.h - a pause at a named step of a command that replaces an
// archive (an edit, an overwriting creation or conversion), for tests that
// must act at an exact moment (a kill, a second command) instead of after a
// guessed sleep.
//
// When the environment variable VARMO_TEST_HOLD is "<step>=<file>" and the
// command reaches <step>, it creates <file> and waits until the test removes
// it (at most two minutes); with "<step>@<n>=<file>" only at the n-th
// passage of <step>. Without the variable nothing happens; no user
// setting reaches it.
#pragma once

#include <string_view>

namespace varmo {

// The steps: "busy" (another process holds the archive; the wait for it
// begins), "locked" (the archive is held, nothing is read or written yet;
// a creation or conversion that overwrites stops there too), "swap" (an
// edit's new archive is complete, the backup made, the rename next),
// "output-named" (a creation or conversion chose its output's name,
// nothing is made yet), "create-volume" (a creation or conversion made a
// new output file, nothing is written to it yet), "edit-gathered" (an
// edit has gathered the files it adds, none of them is read yet; in a 7z
// edit once per Add), and those of the commit
// of a split set over an older one (varmo/platform/rename_group.h): "group-backups",
// "group-journal", "group-renamed" (after each volume's rename) and
// "group-done".
void hold_for_test(std::string_view step);

}  // namespace varmo
