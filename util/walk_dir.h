// A directory tree walked breadth first per directory: every entry of a
// directory is reported before its subdirectories are entered.
#pragma once

#include "core/string.h"
#include "util/function_ref.h"
#include "util/loop_ctrl.h"

// fn answers LOOP_CONTINUE (0): go on, and enter the entry when it is a
// directory; LOOP_STOP (1): end the whole walk, which then returns 1; any
// other answer: go on without entering the entry. Entries that cannot be
// examined (fstatat without following links) are skipped; returns 0 when the
// walk ran to its end.
int walkDir(const string& dir,
            function_ref<LoopCtrl(const string& dir, string name, unsigned short mode, unsigned long long size)> fn);
