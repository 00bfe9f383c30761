#pragma once
// Interactive editor commands. The command manager owns the current command and feeds it mouse
// events as (snapped) world points; a command counts the points it has taken (its step), draws
// a preview straight onto the window surface (never into the back buffer, so the next copy of
// the buffer erases it) and, with enough points, changes the cell, the selection or the view.
// Prompts, live measurements and error texts go back to the canvas as UTF-8 texts; live texts
// are formatted independently of the process locale and cut to 259 bytes.
//
// Every slot answers false and changes nothing without a window surface. Used on the
// user-interface thread only.
//
// The base is in CommandBase.h; the commands are grouped by kind: DrawCommands.h, PickCommand.h,
// TransformCommands.h, ViewCommands.h.

#include "editor/CommandBase.h"
#include "editor/DrawCommands.h"
#include "editor/PickCommand.h"
#include "editor/TransformCommands.h"
#include "editor/ViewCommands.h"
