// test_hold.h - a pause at a named step of a command that replaces an
// archive (an edit, an overwriting creation or conversion), for tests that
// must act at an exact moment (a kill, a second command) instead of after a
// guessed sleep.
//
// When the environment variable VARMO_TEST_HOLD is "<step>=<file>" and the
// command reaches <step>, it creates <file> and waits until the test removes
// it (at most two minutes). Without the variable nothing happens; no user
// setting reaches it.
#pragma once

#include <string_view>

namespace varmo {

// The steps: "busy" (another process holds the archive; the wait for it
// begins), "locked" (the archive is held, nothing is read or written yet;
// a creation or conversion that overwrites stops there too), "swap" (an
// edit's new archive is complete, the backup made, the rename next) and
// "create-volume" (a creation or conversion made a new output file,
// nothing is written to it yet).
void hold_for_test(std::string_view step);

}  // namespace varmo
