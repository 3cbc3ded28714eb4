// The statistics window: a dialog with the statistics text and Update, Reset and OK buttons.
#pragma once

#include <X11/Intrinsic.h>

// Opens a new statistics window on parent (every call makes one more).
void statShowDlg(Widget parent);
void statClbkUpdate(Widget w, XtPointer text, XtPointer callData);
void statClbkReset(Widget w, XtPointer text, XtPointer callData);
void statClbkOK(Widget w, XtPointer clientData, XtPointer callData);
