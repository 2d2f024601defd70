// Fills the hooks through which one page's dialog opens another page's dialog.
#pragma once

namespace control {

// Sets every cross-dialog hook that is still empty; a hook set by a test is left alone. The
// dialogs open on top of whatever window is active when their button is pressed.
void WireDialogHooks();
// Clears the hooks WireDialogHooks set.
void UnwireDialogHooks();

}  // namespace control
