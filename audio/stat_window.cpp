// The statistics window.
#include "audio/stat_window.h"

#include <Xm/DialogS.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>

#include <string>

#include "audio/AL_procs.h"
#include "audio/UserData.h"

namespace {

// The statistics text with a legend under it: the User column counts from 0, korva from 1. The
// legend is the window's only: the text kept in statistics.txt stays as tools read it.
std::string windowText() {
    return statGetInfo() + "\nUser: member handle = korva's member number - 1";
}

// Recomputes the text from statGetInfo on every call, so Update and Reset show the figures as they
// stand at that moment.
void showText(Widget text) {
    std::string info = windowText();
    XmTextSetString(text, info.data());
}

// Makes one push button in the bottom row: all sit at y 160 with a size of 50 by 30, so callers
// pass only the x offset, and the callback gets clientData when the button is activated.
void button(Widget parent, const char* name, const char* label, Position x, XtCallbackProc callback,
            XtPointer clientData) {
    XmString s = XmStringCreateLocalized(const_cast<char*>(label));
    Widget b = XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, parent, XmNlabelString, s,
                                       XmNx, x, XmNy, 160, XmNwidth, 50, XmNheight, 30, nullptr);
    XmStringFree(s);
    XtAddCallback(b, XmNactivateCallback, callback, clientData);
}

}  // namespace

void statShowDlg(Widget parent) {
    // With XmDESTROY, closing the window through the window manager destroys the shell, the same
    // end that OK reaches through its callback.
    Widget shell = XtVaCreatePopupShell("stat", xmDialogShellWidgetClass, parent, XmNx, 370, XmNy,
                                        300, XmNwidth, 600, XmNheight, 300, XmNtitle, "Statistics",
                                        XmNdeleteResponse, XmDESTROY, nullptr);
    // The row column is managed only after its text and buttons exist, at XtManageChild below.
    Widget rect = XtVaCreateWidget("rect", xmRowColumnWidgetClass, shell, nullptr);
    std::string info = windowText();
    Widget text = XtVaCreateManagedWidget("text", xmTextWidgetClass, rect, XmNeditable, False,
                                          XmNeditMode, XmMULTI_LINE_EDIT, XmNrows, 8, XmNcolumns,
                                          26, XmNautoShowCursorPosition, False, XmNwidth, 430,
                                          XmNheight, 200, XmNvalue, info.data(), nullptr);
    // Update and Reset get the text widget as client data so their callbacks can redraw it; OK
    // needs none.
    button(rect, "update", "Update", 10, statClbkUpdate, text);
    button(rect, "reset", "Reset", 70, statClbkReset, text);
    button(rect, "ok", "OK", 130, statClbkOK, nullptr);
    XtManageChild(rect);
    XtRealizeWidget(shell);
    XtPopup(shell, XtGrabNone);
}

void statClbkUpdate(Widget, XtPointer text, XtPointer) {
    showText(static_cast<Widget>(text));
}

void statClbkReset(Widget, XtPointer text, XtPointer) {
    // Only senders that have an output port are reset.
    for (int i = 0; i < kStatSenders; ++i)
        if (audio_output_ports[std::size_t(i)]) reset(i);
    showText(static_cast<Widget>(text));
}

void statClbkOK(Widget w, XtPointer, XtPointer) {
    // w is the OK button, its parent is the row column and that one's parent is the dialog shell,
    // so destroying the grandparent closes the whole window.
    XtDestroyWidget(XtParent(XtParent(w)));
}
